#pragma once
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// One named repository, read from the configuration options:
//   VAULT/<name>/CONNECTION, VAULT/<name>/PREFIX, VAULT/<name>/SCHEMA, VAULT/<name>/FULL_PREFIX.
// A key that is not set reads as "".
//
// The connection text becomes the macro value _CURRENT_REPOS_CONN, which reaches logs and
// state files in clear. It must therefore carry no credentials: configure the credentials
// where the database client keeps them, never in VAULT/<name>/CONNECTION. A connection that
// plainly holds a password (a "user:password@" part or a password/pwd/passwd key) is
// refused: getRepository gives null and says why.
// Slot order is a binary contract: never reorder, add new virtuals last.
class KO_API RepositoryConfiguration {
 public:
  virtual void getConnection(KobString& out) = 0;
  virtual void getFullPrefix(KobString& out) = 0;
  virtual void getPrefixAndSchema(KobString& prefix, KobString& schema) = 0;
  virtual void release() = 0;

 protected:
  ~RepositoryConfiguration() = default;
};

// Looks repositories up by name. Used by one thread at a time; the caller releases it.
class KO_API RepositoryConfigurationManager {
 public:
  // Null when no VAULT/<name>/... key is set, the name is unusable (empty, '/', control
  // characters) or the connection holds credentials; getLastError then says which.
  // The caller releases the configuration.
  virtual RepositoryConfiguration* getRepository(const KobString& name) = 0;
  // The repository named by VAULT/DEFAULT; false, with the reason in getLastError, when it
  // is not set, empty or no usable name.
  virtual bool getDefaultRepository(KobString& name) = 0;
  virtual void getLastError(KobString& out) = 0;
  virtual void release() = 0;

 protected:
  ~RepositoryConfigurationManager() = default;
};

// A new manager; null only when out of memory.
KO_API RepositoryConfigurationManager* getRepositoryConfigurationManager();
