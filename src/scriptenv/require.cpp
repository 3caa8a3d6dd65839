#include "scriptenv/require.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "scriptenv/native.h"
#include "scriptenv/vm.h"

namespace scriptenv {
namespace fs = std::filesystem;
namespace {

// The key of the module root in an instance's module table (module keys are absolute paths).
constexpr const char* kRootKey = " root";

// Compiled module wrappers by path, shared by every instance of the process.
struct SourceCache {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<uint8_t>> bytecode;
};
SourceCache& Cache() {
  static SourceCache c;
  return c;
}

std::mutex& RootMutex() {
  static std::mutex mu;
  return mu;
}
std::string& RootSlot() {
  static std::string root;
  return root;
}

// `p` (absolute, normalized) is `root` or lies below it.
bool Within(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (i == p.end() || *i != *r) return false;
  }
  return true;
}

// The root as its real path (symbolic links resolved), or empty when it cannot be known.
fs::path RealRoot() {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(ModuleRoot(), ec), ec);
  return ec ? fs::path() : root;
}

bool IsFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> AsFile(const fs::path& p) {
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path c = p;
    c += ext;
    if (IsFile(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> AsDirectory(const fs::path& p) {
  const fs::path pkg = p / "package.json";
  if (IsFile(pkg)) {
    try {
      std::ifstream in(pkg);
      const auto j = nlohmann::json::parse(in);
      if (j.contains("main") && j["main"].is_string()) {
        const fs::path main = p / j["main"].get<std::string>();
        if (auto f = AsFile(main)) return f;
        for (const char* idx : {"index.js", "index.json"}) {
          if (IsFile(main / idx)) return main / idx;
        }
      }
    } catch (const std::exception&) {
      // An unreadable package.json: fall back to the index files.
    }
  }
  for (const char* idx : {"index.js", "index.json"}) {
    if (IsFile(p / idx)) return p / idx;
  }
  return std::nullopt;
}

// Where `id` asked for from `from_dir` lives: the file, or nullopt when
// there is none; `*outside` tells a refusal because the file is not inside
// `root`.
std::optional<fs::path> Resolve(const std::string& id, const fs::path& from_dir, const fs::path& root,
                                bool* outside) {
  *outside = false;
  // Nothing outside the root is even looked at; the file found must still be
  // inside once symbolic links are resolved.
  auto load = [&](const fs::path& p) -> std::optional<fs::path> {
    if (!Within(p, root)) {
      *outside = true;
      return std::nullopt;
    }
    std::optional<fs::path> f = AsFile(p);
    if (!f) f = AsDirectory(p);
    if (!f) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(*f, ec);
    if (ec || !Within(real, root)) {
      *outside = true;
      return std::nullopt;
    }
    return real;
  };
  if (id.rfind("./", 0) == 0 || id.rfind("../", 0) == 0 || id.rfind('/', 0) == 0 || id == "." || id == "..") {
    return load((id[0] == '/' ? fs::path(id) : from_dir / id).lexically_normal());
  }
  if (fs::path(id).is_absolute() || fs::path(id).lexically_normal().string().rfind("..", 0) == 0) {
    *outside = true;  // a bare name that climbs out ("pkg/../../x")
    return std::nullopt;
  }
  for (fs::path dir = from_dir; Within(dir, root); dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      if (auto f = load((dir / "node_modules" / id).lexically_normal())) return f;
    }
    if (dir == root) break;
  }
  const bool refused = *outside;  // a candidate on the way linked out of the root
  auto f = load((root / id).lexically_normal());
  if (!f) *outside = *outside || refused;
  return f;
}

std::string Str(JSContext* ctx, JSValueConst v) {
  const char* s = JS_ToCString(ctx, v);
  std::string out = s ? s : "";
  JS_FreeCString(ctx, s);
  return out;
}

JSValue MakeRequire(JSContext* ctx, const std::string& dir, JSValueConst modules, JSValueConst util,
                    JSValueConst root);

// Runs the module at `path` (once per instance) and returns its exports.
JSValue LoadModule(JSContext* ctx, const fs::path& path, JSValueConst modules, JSValueConst util) {
  const std::string key = path.string();
  JSValue cached = JS_GetPropertyStr(ctx, modules, key.c_str());
  if (!JS_IsUndefined(cached)) {
    JSValue exports = JS_GetPropertyStr(ctx, cached, "exports");
    JS_FreeValue(ctx, cached);
    return exports;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  if (path.extension() == ".json") {
    JSValue v = JS_ParseJSON(ctx, src.c_str(), src.size(), key.c_str());
    if (JS_IsException(v)) return v;
    JSValue module = JS_NewObject(ctx);
    JS_SetPropertyStr(ctx, module, "exports", JS_DupValue(ctx, v));
    JS_SetPropertyStr(ctx, modules, key.c_str(), module);
    return v;
  }

  JSValue fn = JS_UNDEFINED;
  {
    std::lock_guard lk(Cache().mu);
    if (auto it = Cache().bytecode.find(key); it != Cache().bytecode.end()) {
      fn = JS_ReadObject(ctx, it->second.data(), it->second.size(), JS_READ_OBJ_BYTECODE);
    }
  }
  if (JS_IsUndefined(fn)) {
    const std::string wrapped =
        "(function (exports, require, module, __filename, __dirname) {" + src + "\n})";
    fn = JS_Eval(ctx, wrapped.c_str(), wrapped.size(), key.c_str(),
                 JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(fn)) return fn;
    size_t size = 0;
    uint8_t* buf = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
    if (buf != nullptr) {
      std::lock_guard lk(Cache().mu);
      Cache().bytecode.emplace(key, std::vector<uint8_t>(buf, buf + size));
      js_free(ctx, buf);
    }
  }
  if (JS_IsException(fn)) return fn;
  JSValue wrapper = JS_EvalFunction(ctx, fn);  // the wrapper function itself
  if (JS_IsException(wrapper)) return wrapper;

  JSValue module = JS_NewObject(ctx);
  JSValue exports = JS_NewObject(ctx);
  JS_SetPropertyStr(ctx, module, "exports", JS_DupValue(ctx, exports));
  JS_SetPropertyStr(ctx, module, "id", JS_NewString(ctx, key.c_str()));
  JS_SetPropertyStr(ctx, modules, key.c_str(), JS_DupValue(ctx, module));  // cycles see partial exports
  const std::string dir = path.parent_path().string();
  JSValue root = JS_GetPropertyStr(ctx, modules, kRootKey);
  JSValue req = MakeRequire(ctx, dir, modules, util, root);
  JS_FreeValue(ctx, root);
  // The call arguments own one reference each; `module` keeps its own.
  JSValue args[5] = {exports, req, JS_DupValue(ctx, module), JS_NewString(ctx, key.c_str()),
                     JS_NewString(ctx, dir.c_str())};
  JSValue r = JS_Call(ctx, wrapper, JS_UNDEFINED, 5, args);
  for (JSValue& a : args) JS_FreeValue(ctx, a);
  JS_FreeValue(ctx, wrapper);
  if (JS_IsException(r)) {
    JS_FreeValue(ctx, module);
    JSAtom atom = JS_NewAtom(ctx, key.c_str());
    JS_DeleteProperty(ctx, modules, atom, 0);
    JS_FreeAtom(ctx, atom);
    return r;
  }
  JS_FreeValue(ctx, r);
  JSValue result = JS_GetPropertyStr(ctx, module, "exports");
  JS_FreeValue(ctx, module);
  return result;
}

JSValue Require(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "require: a module name is required");
  const std::string id = Str(ctx, argv[0]);
  JSValue global = JS_GetGlobalObject(ctx);
  if (id == "console") {
    JSValue c = JS_GetPropertyStr(ctx, global, "console");
    JS_FreeValue(ctx, global);
    return c;
  }
  JS_FreeValue(ctx, global);
  if (id == "util") return JS_DupValue(ctx, data[2]);
  const fs::path root = fs::path(Str(ctx, data[3]));
  bool outside = false;
  const auto path = Resolve(id, fs::path(Str(ctx, data[0])), root, &outside);
  if (!path && outside) {
    return JS_ThrowTypeError(ctx, "%s", fmt::format(fmt::runtime(kModuleOutsideRootText), id).c_str());
  }
  if (!path) return JS_ThrowTypeError(ctx, "Invalid module");
  return LoadModule(ctx, *path, data[1], data[2]);
}

JSValue MakeRequire(JSContext* ctx, const std::string& dir, JSValueConst modules, JSValueConst util,
                    JSValueConst root) {
  JSValue data[4] = {JS_NewString(ctx, dir.c_str()), JS_DupValue(ctx, modules), JS_DupValue(ctx, util),
                     JS_DupValue(ctx, root)};
  JSValue fn = JS_NewCFunctionData(ctx, NativeData<Require>, 1, 0, 4, data);
  for (JSValue& d : data) JS_FreeValue(ctx, d);
  return fn;
}

}  // namespace

std::string ModuleRoot() {
  std::lock_guard lk(RootMutex());
  if (!RootSlot().empty()) return RootSlot();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ((ec ? fs::path("/") : cwd) / "node_modules").string();
}

void SetModuleRoot(const std::string& dir) {
  std::lock_guard lk(RootMutex());
  RootSlot() = dir;
}

core::Status AttachRequire(JSContext* ctx, JSValueConst util) {
  // The root as it is when the instance is made; no root at all (unknowable)
  // refuses every file.
  const fs::path root = RealRoot();
  const std::string root_text = root.empty() ? std::string("/nonexistent/module/root") : root.string();
  JSValue modules = JS_NewObject(ctx);
  JSValue root_value = JS_NewString(ctx, root_text.c_str());
  // Kept beside the module objects, for the require functions of modules.
  JS_SetPropertyStr(ctx, modules, kRootKey, JS_DupValue(ctx, root_value));
  JSValue req = MakeRequire(ctx, root_text, modules, util, root_value);
  JS_FreeValue(ctx, root_value);
  JS_FreeValue(ctx, modules);
  JSValue global = JS_GetGlobalObject(ctx);
  const int rc = JS_SetPropertyStr(ctx, global, "require", req);
  JS_FreeValue(ctx, global);
  if (rc < 0) return core::Error("define require failed");
  return core::Status::Ok();
}

}  // namespace scriptenv
