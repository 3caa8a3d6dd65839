// Build-time tool: compiles JavaScript files to QuickJS bytecode and writes
// one assembler file that embeds them with their names.
//   qjs_bytecode OUT.S NAME=FILE [NAME=FILE ...]
// NAME is the script name the engine reports ("packages/lodash.js").
#include <quickjs.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Assembler text is gathered in memory and written only after the last bundle, so a failed read or
// compile returns 1 before OUT.S is opened for writing.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qjs_bytecode OUT.S NAME=FILE...\n";
    return 2;
  }
  const std::string out_path = argv[1];
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  std::ostringstream s;
  s << "    .section .rodata\n";
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Splits at the first '=', so "a.js=x=y.js" names a.js and reads x=y.js. Without an '=', npos
    // + 1 wraps to 0 and the whole argument serves as both name and file.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq), file = arg.substr(eq + 1);
    std::ifstream in(file, std::ios::binary);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "read " << file << " failed\n";
      return 1;
    }
    // Compiles without running the script; the name goes into the bytecode for later error
    // reports.
    JSValue fn = JS_Eval(ctx, src.c_str(), src.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(fn)) {
      JSValue e = JS_GetException(ctx);
      const char* msg = JS_ToCString(ctx, e);
      std::cerr << "compile " << name << " err," << (msg ? msg : "?") << "\n";
      return 1;
    }
    size_t size = 0;
    uint8_t* buf = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
    JS_FreeValue(ctx, fn);
    // The .incbin line repeats this path as given, so a relative one must resolve from where the
    // assembler runs.
    const std::string bin = out_path + "." + std::to_string(i - 2) + ".bin";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(size));
    js_free(ctx, buf);
    const std::string sym = "udp_bundle_" + std::to_string(i - 2);
    // The end label comes straight after the data and before the name, because the table takes the
    // size as end minus data.
    s << "    .balign 16\n" << sym << "_data:\n    .incbin \"" << bin << "\"\n" << sym << "_end:\n";
    s << sym << "_name:\n    .asciz \"" << name << "\"\n";
    names.push_back(sym);
  }
  // The table: {name, data, size} per bundle, then a null entry.
  s << "    .section .data.rel.ro\n    .balign 8\n    .globl kUdpScriptBundles\nkUdpScriptBundles:\n";
  for (const auto& sym : names) {
    s << "    .quad " << sym << "_name\n    .quad " << sym << "_data\n    .quad " << sym << "_end - " << sym
      << "_data\n";
  }
  s << "    .quad 0\n    .quad 0\n    .quad 0\n";
  // Marks the object as needing no executable stack; hand-made assembler lacking this note can
  // make the linker grant one.
  s << "    .section .note.GNU-stack,\"\",@progbits\n";
  std::ofstream(out_path) << s.str();
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return 0;
}
