// Repositories as named sets of configuration options (VAULT/<name>/...).
#include <kovault/repository.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include <kocore/kob_config.h>

#include "kovault_internal.h"

namespace {

using kovault::detail::setText;

constexpr std::string_view kDefaultKey = "VAULT/DEFAULT";
constexpr std::string_view kFields[] = {"CONNECTION", "PREFIX", "SCHEMA", "FULL_PREFIX"};

// A name becomes part of a configuration key, so it must stay one key segment.
bool usableName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char byte = static_cast<unsigned char>(ch);
    if (ch == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Whether `key` starts at `at` as a whole word of `lower`, followed by blanks and '='.
bool isKeyAt(std::string_view lower, size_t at, std::string_view key) {
  if (lower.substr(at, key.size()) != key) return false;
  if (at > 0 && (std::isalnum(static_cast<unsigned char>(lower[at - 1])) || lower[at - 1] == '_')) return false;
  size_t after = at + key.size();
  while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t')) ++after;
  return after < lower.size() && lower[after] == '=';
}

// A connection text that plainly carries a password: "user:secret@" after "//", or a
// password / pwd / passwd attribute. Such text would end up in clear in logs and state files.
bool carriesCredentials(std::string_view connection) {
  std::string lower(connection);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (size_t at = 0; at < lower.size(); ++at) {
    if (isKeyAt(lower, at, "password") || isKeyAt(lower, at, "passwd") || isKeyAt(lower, at, "pwd")) return true;
  }
  size_t authority = lower.find("//");
  if (authority != std::string::npos) {
    std::string_view rest = std::string_view(lower).substr(authority + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t atSign = rest.rfind('@');
    if (atSign != std::string_view::npos && rest.substr(0, atSign).find(':') != std::string_view::npos) return true;
  }
  return false;
}

std::string keyOf(std::string_view name, std::string_view field) {
  std::string key = "VAULT/";
  key += name;
  key += '/';
  key += field;
  return key;
}

class Repository final : public RepositoryConfiguration {
 public:
  Repository(KobString connection, KobString prefix, KobString schema, KobString fullPrefix)
      : connection_(std::move(connection)),
        prefix_(std::move(prefix)),
        schema_(std::move(schema)),
        fullPrefix_(std::move(fullPrefix)) {}

  void getConnection(KobString& out) override { setText(out, connection_.view()); }
  void getFullPrefix(KobString& out) override { setText(out, fullPrefix_.view()); }
  void getPrefixAndSchema(KobString& prefix, KobString& schema) override {
    setText(prefix, prefix_.view());
    setText(schema, schema_.view());
  }
  void release() override { delete this; }

 private:
  // Constant after construction: copies of the options when the repository was looked up.
  const KobString connection_;
  const KobString prefix_;
  const KobString schema_;
  const KobString fullPrefix_;
};

class Manager final : public RepositoryConfigurationManager {
 public:
  RepositoryConfiguration* getRepository(const KobString& name) override {
    try {
      if (!usableName(name.view())) {
        setText(lastError_, "'" + name.str() + "' is no usable repository name");
        return nullptr;
      }
      KobConfigOptions* options = kobGetConfigOptions("");
      KobString values[4];
      bool any = false;
      for (size_t i = 0; i < 4; ++i) {
        if (options && options->get(keyOf(name.view(), kFields[i]), values[i])) {
          any = true;
        } else {
          values[i] = KobString("");
        }
      }
      if (!any) {
        setText(lastError_,
                "repository '" + name.str() + "' is not configured (no VAULT/" + name.str() + "/... options)");
        return nullptr;
      }
      if (carriesCredentials(values[0].view())) {
        setText(lastError_, "the connection of repository '" + name.str() +
                                "' carries credentials; keep them out of VAULT/" + name.str() + "/CONNECTION");
        return nullptr;
      }
      return new Repository(values[0], values[1], values[2], values[3]);
    } catch (...) {
      setText(lastError_, "out of memory while reading a repository");
      return nullptr;
    }
  }

  bool getDefaultRepository(KobString& name) override {
    try {
      KobConfigOptions* options = kobGetConfigOptions("");
      KobString value;
      if (!options || !options->get(kDefaultKey, value) || value.isEmpty()) {
        setText(lastError_, "no default repository is configured (VAULT/DEFAULT)");
        return false;
      }
      if (!usableName(value.view())) {
        setText(lastError_, "VAULT/DEFAULT '" + value.str() + "' is no usable repository name");
        return false;
      }
      name = std::move(value);
      return true;
    } catch (...) {
      setText(lastError_, "out of memory while reading the default repository");
      return false;
    }
  }

  void getLastError(KobString& out) override { setText(out, lastError_.view()); }
  void release() override { delete this; }

 private:
  // Owned by the one thread using the manager.
  KobString lastError_ = KobString("");
};

}  // namespace

namespace kovault::detail {

RepositoryConfigurationManager* newRepositoryConfigurationManager() noexcept {
  try {
    return new Manager;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace kovault::detail
