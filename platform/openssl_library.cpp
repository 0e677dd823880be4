// Finds OpenSSL's functions once: in the shared libraries, loaded at the
// first TLS connection, or linked in by the static build.
#include "platform/openssl_library.h"

#ifndef TORVANE_STATIC_OPENSSL
#include <dlfcn.h>
#endif

namespace {

#define TORVANE_TEXT(word) #word
#define TORVANE_SONAME(name, version) name ".so." TORVANE_TEXT(version)

struct Loaded {
  OpenSslCalls calls{};
  std::string problem;  // empty when calls are all there
};

#ifdef TORVANE_STATIC_OPENSSL

Loaded load() {
  Loaded loaded;
#define TORVANE_OPENSSL_LINKED(name) loaded.calls.name = &::name;
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_LINKED)
#undef TORVANE_OPENSSL_LINKED
  return loaded;
}

#else

// The library of the headers' major version: its functions keep the
// headers' signatures for every release of that version.
constexpr const char* SSL_LIBRARY = TORVANE_SONAME("libssl", OPENSSL_SHLIB_VERSION);

Loaded load() {
  Loaded loaded;
  auto cannot = [&loaded](const std::string& why) {
    loaded.problem = std::string("TLS needs OpenSSL's ") + SSL_LIBRARY + ", which cannot be loaded: " + why;
    return loaded;
  };
  // Never closed: sessions and the socket method made here live as long
  // as the process. libssl brings libcrypto, where half the calls are.
  void* library = dlopen(SSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return cannot(why != nullptr ? why : "not found");
  }
#define TORVANE_OPENSSL_FOUND(name)                                                          \
  loaded.calls.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));            \
  if (loaded.calls.name == nullptr) return cannot(std::string("it has no ") + #name);
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_FOUND)
#undef TORVANE_OPENSSL_FOUND
  return loaded;
}

#endif

}  // namespace

const OpenSslCalls* openssl_calls(std::string* problem) {
  static const Loaded loaded = load();  // once, whichever thread asks first
  if (!loaded.problem.empty()) {
    if (problem != nullptr) *problem = loaded.problem;
    return nullptr;
  }
  return &loaded.calls;
}
