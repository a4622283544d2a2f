// Job files: reading one whole, loading a job from one and resolving a job reference to
// a local file.
#include "impl_we_engine.h"

#include <memory>
#include <new>

#include <kofiles.h>
#include <kovault.h>

#include "catalog.h"

namespace {

// Turns a path or a job reference into something the engine can load. Loading runs path to whole
// text, text to job through loadJobXml, then the file inputs onto the finished job. Reference
// resolution is separate and yields only a file name: resolveSubJobFile builds on
// resolveJobFileName, which applies the permission check before the resolver runs. Failures come
// back through an error argument, except in loadJobFile, which stores them as the calling thread's
// last error.
constexpr const char* kSource = "impl_we_engine";

constexpr int kMsgCouldNotMake = 29;
constexpr int kMsgOutOfMemory = 444;
constexpr int kMsgCannotRead = 472;
constexpr int kMsgEmptyFile = 473;
constexpr int kMsgNotJobDocument = 1596;
// The kLine values are literals handed to catalogMessage as its line argument; they do not follow
// the code when it moves.
constexpr int kLineNotJobDocument = 219;
constexpr int kLineOpenFailed = 596;
constexpr int kLineEmptyFile = 603;
constexpr int kLineNoBuffer = 614;
constexpr int kLineShortRead = 623;
constexpr int kLineOutOfMemory = 630;

constexpr const char* kRepositoryJobRefused = "Execution of content repository job is not permitted.";

KobString engineMessage(int number, int line, std::initializer_list<KobMsgArg> args) {
  return catalogMessage(kSource, number, line, args);
}

// Either key admits references of every scheme; kovault still fetches none of them.
bool everySchemeAdmitted() {
  KobConfigOptions* options = kobGetConfigOptions("");
  // Only the presence of a key counts; its value is read and dropped.
  KobString ignored;
  return options && (options->get("KOINTL_QRT_BATCH", ignored) || options->get("METAUSER", ignored));
}

bool isWebReference(const KobString& reference) {
  KoURI* uri = getURIFromURIString(reference);
  if (!uri) return false;
  KobString scheme;
  uri->getScheme(scheme);
  uri->release();
  return scheme.compare("http", false) == 0 || scheme.compare("https", false) == 0;
}

struct FileCloser {
  void operator()(NpFile* file) const { np_fio_close(file); }
};

}  // namespace

KobString readFileToString(const KobString& path, KobString& error) {
  NpFile* opened = nullptr;
  const int code = np_fio_open(path, kNpFioRead, &opened);
  if (code != kNpOk) {
    error = engineMessage(kMsgCannotRead, kLineOpenFailed, {path, np_fio_errdesc(code)});
    return KobString();
  }
  // Owned from here on, so each early return below closes the file.
  std::unique_ptr<NpFile, FileCloser> file(opened);

  // Seeking to the end yields the size; the second seek goes back to the start, without which the
  // read would begin at the end.
  const int64_t size = np_fio_seek(file.get(), 0, 2);
  if (size == 0) {
    error = engineMessage(kMsgEmptyFile, kLineEmptyFile, {path});
    return KobString();
  }
  if (size < 0 || np_fio_seek(file.get(), 0, 0) != 0) {
    error = engineMessage(kMsgCannotRead, kLineShortRead, {path, ""});
    return KobString();
  }
  // One byte more than the file for the terminator: a 3-byte file gets 4 bytes, with the zero at
  // index 3.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!buffer) {
    error = engineMessage(kMsgCouldNotMake, kLineNoBuffer, {""});
    return KobString();
  }
  const int64_t got = np_fio_getb(file.get(), buffer.get(), static_cast<size_t>(size));
  // A failed read may return a negative count, which must not become an index.
  buffer[got > 0 ? got : 0] = '\0';
  // A partial read is a failure: 60 bytes out of 100 give a null text, not a truncated job.
  if (got != size) {
    error = engineMessage(kMsgCannotRead, kLineShortRead, {path, ""});
    return KobString();
  }
  // A zero byte inside the file ends the text there.
  return KobString(static_cast<const char*>(buffer.get()));
}

bool resolveJobFileName(const KobString& reference, const KobString& repository, KobString& fileName, bool* relative,
                        KobString& error) {
  try {
    if (!everySchemeAdmitted() && isWebReference(reference)) {
      error = KobString(kRepositoryJobRefused);
      return false;
    }
    void* subject = kobSubjectAccess();
    const bool resolved =
        generateFilenameFromURIandRepository(subject, reference, repository, fileName, relative, error);
    if (subject) kobSubjectRelease(subject);
    return resolved;
  } catch (...) {
    error = engineMessage(kMsgOutOfMemory, kLineOutOfMemory, {});
    return false;
  }
}

bool resolveSubJobFile(const KobString& reference, const KobString& repository, const KobString& jobPath,
                       KobString& file, KobString& error) {
  file.setNull();
  if (reference.isEmpty()) return true;
  KobString path;
  bool relative = false;
  // The error text decides what a refusal means, so callers should pass error in empty: leftover
  // text would turn a silent decline into a failure.
  if (!resolveJobFileName(reference, repository, path, &relative, error)) {
    if (!error.isEmpty()) return false;
    path = reference;
  }
  if (relative) {
    file = jobPath.isEmpty() ? reference : kobConcatPath(jobPath, path);
  } else {
    file = path;
  }
  // Callers have one form of "no file" to test for, null.
  if (file.isEmpty()) file.setNull();
  return true;
}

std::vector<JobInput> jobFileInputs(const KobString& path) {
  std::vector<JobInput> inputs;
  KobString folder;
  KobString name;
  if (np_fio_pparse(path, folder, name) == kNpOk) {
    inputs.push_back({KobString("JOBPATH"), folder});
    inputs.push_back({KobString("JOBFILENAME"), name});
  }
  inputs.push_back({KobString("FILENAME"), path});
  return inputs;
}

WEJob* WEEngineImpl::loadJobFile(const KobString& path, bool* converted) {
  // A caller reads *converted after a failure too; it must not be left unset.
  if (converted) *converted = false;
  try {
    KobString error;
    const KobString text = readFileToString(path, error);
    if (text.isNull()) {
      setLastError(error);
      return nullptr;
    }
    // The declaration must be the very first characters; even a leading blank line gets the file
    // refused before any parsing.
    if (!text.startsWith("<?xml", false)) {
      setLastError(engineMessage(kMsgNotJobDocument, kLineNotJobDocument, {}));
      return nullptr;
    }
    WEJob* job = loadJobXml(text, converted);
    // loadJobXml has already stored the reason as the last error.
    if (!job) return nullptr;
    setJobFileInputs(job, path);
    return job;
  } catch (...) {
    setLastError(engineMessage(kMsgOutOfMemory, kLineOutOfMemory, {}));
    return nullptr;
  }
}
