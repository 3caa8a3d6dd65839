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

#include "core/mutex.h"
#include "scriptenv/console.h"
#include "scriptenv/native.h"

namespace scriptenv {
namespace fs = std::filesystem;
namespace {

// The key of the module root in an instance's module table (module keys are absolute paths).
constexpr const char* kRootKey = " root";

// Compiled module wrappers by path, shared by every instance of the process.
struct SourceCache {
  core::Mutex mu;
  std::unordered_map<std::string, std::vector<uint8_t>> bytecode GUARDED_BY(mu);
};
SourceCache& Cache() {
  static SourceCache c;
  return c;
}

// The module root set for the process; empty: the working directory's.
struct RootSetting {
  core::Mutex mu;
  std::string root GUARDED_BY(mu);
};
RootSetting& Root() {
  static RootSetting r;
  return r;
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
  struct stat st {};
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
std::optional<fs::path> Resolve(const std::string& id, const fs::path& from_dir, const fs::path& root, bool* outside) {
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

// The text of `v` up to its first NUL (a file name cannot hold one); empty
// when the conversion fails.
std::string Str(JSContext* ctx, JSValueConst v) {
  std::string out = TextOr(ctx, v, "");
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

JSValue MakeRequire(JSContext* ctx, const std::string& dir, JSValueConst modules, JSValueConst util, JSValueConst root);

// Runs the module at `path` (once per instance) and returns its exports.
JSValue LoadModule(JSContext* ctx, const fs::path& path, JSValueConst modules, JSValueConst util) {
  const std::string key = path.string();
  {
    const Value cached(ctx, JS_GetPropertyStr(ctx, modules, key.c_str()));
    if (!JS_IsUndefined(cached.get())) return JS_GetPropertyStr(ctx, cached.get(), "exports");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  if (path.extension() == ".json") {
    JSValue v = JS_ParseJSON(ctx, src.c_str(), src.size(), key.c_str());
    if (JS_IsException(v)) return v;
    JSValue module = JS_NewObject(ctx);
    // Property setters take the value they are given.
    JS_SetPropertyStr(ctx, module, "exports", JS_DupValue(ctx, v));
    JS_SetPropertyStr(ctx, modules, key.c_str(), module);
    return v;
  }

  JSValue fn = JS_UNDEFINED;  // handed to JS_EvalFunction below, which takes it
  {
    SourceCache& cache = Cache();
    core::MutexLock lk(cache.mu);
    if (auto it = cache.bytecode.find(key); it != cache.bytecode.end()) {
      fn = JS_ReadObject(ctx, it->second.data(), it->second.size(), JS_READ_OBJ_BYTECODE);
    }
  }
  if (JS_IsUndefined(fn)) {
    const std::string wrapped = "(function (exports, require, module, __filename, __dirname) {" + src + "\n})";
    fn = JS_Eval(ctx, wrapped.c_str(), wrapped.size(), key.c_str(), JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(fn)) return fn;
    size_t size = 0;
    const EngineMemory<uint8_t> buf(JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE), EngineFree{ctx});
    if (buf != nullptr) {
      SourceCache& cache = Cache();
      core::MutexLock lk(cache.mu);
      cache.bytecode.emplace(key, std::vector<uint8_t>(buf.get(), buf.get() + size));
    }
  }
  if (JS_IsException(fn)) return fn;
  const Value wrapper(ctx, JS_EvalFunction(ctx, fn));  // the wrapper function itself
  if (JS_IsException(wrapper.get())) return JS_EXCEPTION;

  const Value module(ctx, JS_NewObject(ctx));
  const Value exports(ctx, JS_NewObject(ctx));
  // Property setters take the value they are given.
  JS_SetPropertyStr(ctx, module.get(), "exports", JS_DupValue(ctx, exports.get()));
  JS_SetPropertyStr(ctx, module.get(), "id", JS_NewString(ctx, key.c_str()));
  JS_SetPropertyStr(ctx, modules, key.c_str(), JS_DupValue(ctx, module.get()));  // cycles see partial exports
  const std::string dir = path.parent_path().string();
  Value req;
  {
    const Value root(ctx, JS_GetPropertyStr(ctx, modules, kRootKey));
    req = Value(ctx, MakeRequire(ctx, dir, modules, util, root.get()));
  }
  const Value filename(ctx, JS_NewString(ctx, key.c_str()));
  const Value dirname(ctx, JS_NewString(ctx, dir.c_str()));
  JSValueConst args[5] = {exports.get(), req.get(), module.get(), filename.get(), dirname.get()};
  const Value r(ctx, JS_Call(ctx, wrapper.get(), JS_UNDEFINED, 5, args));
  if (JS_IsException(r.get())) {
    JS_DeleteProperty(ctx, modules, Atom::New(ctx, key).get(), 0);
    return JS_EXCEPTION;
  }
  return JS_GetPropertyStr(ctx, module.get(), "exports");
}

JSValue Require(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "require: a module name is required");
  const std::string id = Str(ctx, argv[0]);
  if (id == "console") {
    const Value global(ctx, JS_GetGlobalObject(ctx));
    return JS_GetPropertyStr(ctx, global.get(), "console");
  }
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
  const Value dir_value(ctx, JS_NewString(ctx, dir.c_str()));
  // The function keeps references of its own.
  JSValue data[4] = {dir_value.get(), modules, util, root};
  return JS_NewCFunctionData(ctx, NativeData<Require>, 1, 0, 4, data);
}

}  // namespace

std::string ModuleRoot() {
  RootSetting& r = Root();
  core::MutexLock lk(r.mu);
  if (!r.root.empty()) return r.root;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ((ec ? fs::path("/") : cwd) / "node_modules").string();
}

void SetModuleRoot(const std::string& dir) {
  RootSetting& r = Root();
  core::MutexLock lk(r.mu);
  r.root = dir;
}

core::Status InstallRequire(Vm& vm) {
  JSContext* ctx = vm.ctx();
  const Value util_module = NewUtilModule(vm.realm());
  const JSValueConst util = util_module.get();
  // The root as it is when the instance is made; no root at all (unknowable)
  // refuses every file.
  const fs::path root = RealRoot();
  const std::string root_text = root.empty() ? std::string("/nonexistent/module/root") : root.string();
  const Value modules(ctx, JS_NewObject(ctx));
  const Value root_value(ctx, JS_NewString(ctx, root_text.c_str()));
  // Kept beside the module objects, for the require functions of modules.
  JS_SetPropertyStr(ctx, modules.get(), kRootKey, JS_DupValue(ctx, root_value.get()));
  JSValue req = MakeRequire(ctx, root_text, modules.get(), util, root_value.get());
  const Value global(ctx, JS_GetGlobalObject(ctx));
  // The setter takes `req`.
  if (JS_SetPropertyStr(ctx, global.get(), "require", req) < 0) return core::Error("define require failed");
  return core::Status::Ok();
}

}  // namespace scriptenv
