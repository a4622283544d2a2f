/*
 * Derives logical names from library file names and wraps dlopen, dlsym and dlclose in a
 * heap-allocated handle. A load gives out a handle on success and also when the loader refuses the
 * file; then library is null, loaderError holds the text and symbol lookups give null. Both kinds
 * belong to the caller until np_dso_unload. Failed allocations become an error code or a null
 * text.
 */
#include <koplat/np_dso.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

struct NpDso {
  // Constant after construction: the loader's handle (null after a failed load) and
  // the loader's text of that failure.
  void* library = nullptr;
  KobString loaderError;
};

namespace {

constexpr size_t kMaxLogicalName = 63;

// ASCII case-insensitive, as file names compare.
bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale; bytes above 127 must match exactly.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a shorter text the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() && sameNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// "/opt/libFoo.SO" loses its folder, then the suffix, then the prefix, and gives "Foo" with its
// case kept. "lib.so" has nothing left after both cuts and is refused.
int np_dso_mklname(const KobString& file, KobString& out) {
  out.setNull();
  std::string_view name = file.view();
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!endsWithNoCase(name, ".so")) return 1000 + EINVAL;
  name.remove_suffix(3);
  if (startsWithNoCase(name, "lib")) name.remove_prefix(3);
  if (name.empty()) return 1000 + EINVAL;
  // Counted in bytes after the cuts, so a 63-byte name passes even though its file name is longer.
  if (name.size() > kMaxLogicalName) return 1000 + ENAMETOOLONG;
  try {
    out = KobString(name);
  } catch (const std::bad_alloc&) {
    return 1000 + ENOMEM;
  }
  return 0;
}

int np_dso_load(const KobString& path, int flags, NpDso** out) {
  if (!out) return 1000 + EINVAL;
  *out = nullptr;
  if (path.isEmpty() || path.view().find('\0') != std::string_view::npos) return 1000 + EINVAL;
  try {
    // A name without a folder would make the loader search its library path; the file
    // checked below is the one in the current folder, so that is the one loaded.
    std::string file(path.view());
    if (file.find('/') == std::string::npos) file.insert(0, "./");
    // Checked before dlopen because the loader reports failures only as text, which could not be
    // mapped to separate codes. Failures other than a denied permission, such as a folder part
    // that is a plain file, count as not found.
    if (::access(file.c_str(), R_OK) != 0) {
      if (errno == EACCES || errno == EPERM) return kNpDsoAccessDenied;
      return kNpDsoNotFound;
    }
    const int mode = ((flags & kNpDsoScan) ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
    // Allocated before the library is opened: a throw here leaves no open library behind.
    NpDso* handle = new NpDso;
    // The loader keeps its error text per thread.
    dlerror();  // NOLINT(concurrency-mt-unsafe)
    handle->library = dlopen(file.c_str(), mode);
    if (!handle->library) {
      // Fetched before any other loader call, since dlerror hands out its text once and later
      // calls may overwrite it. The handle keeps a copy.
      const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe)
      // Running out of memory for the text must not lose the handle or the code: the caller still
      // gets kNpDsoLoaderError, with a null text.
      try {
        handle->loaderError = KobString(text ? text : "unknown loader error");
      } catch (const std::bad_alloc&) {
      }
      *out = handle;
      return kNpDsoLoaderError;
    }
    *out = handle;
    return kNpDsoOk;
  } catch (const std::bad_alloc&) {
    return 1000 + ENOMEM;
  }
}

void* np_dso_getsym(NpDso* handle, const char* name) {
  if (!handle || !handle->library || !name) return nullptr;
  return dlsym(handle->library, name);
}

// Addresses from np_dso_getsym must not be used after this, as dlclose may unmap the library.
void np_dso_unload(NpDso* handle) {
  if (!handle) return;
  if (handle->library) dlclose(handle->library);
  delete handle;
}

KobString np_dso_errdesc(int code) {
  try {
    switch (code) {
      case kNpDsoOk:
        return KobString("No error");
      case kNpDsoNotFound:
        return KobString("Library not found");
      case kNpDsoLoaderError:
        return KobString("The loader could not load the library");
      case kNpDsoAccessDenied:
        return KobString("Access denied");
      default:
        // 1000 + EINVAL gives the system's text for EINVAL; 1000 itself and unknown smaller codes
        // fall through to the number.
        if (code > 1000) return kobErrnoText(code - 1000);
        return kobStringFormat("Error %d", code);
    }
  } catch (const std::bad_alloc&) {
    return KobString();
  }
}

KobString np_dso_loaderr(const NpDso* handle) {
  if (!handle || handle->library) return KobString();
  try {
    return handle->loaderError;
  } catch (const std::bad_alloc&) {
    return KobString();
  }
}
