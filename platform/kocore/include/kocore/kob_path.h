#pragma once
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// Joins with exactly one '/' between folder and name; an empty folder gives `name` as it is.
KO_API KobString kobConcatPath(const KobString& folder, const KobString& name);
// The folder part: the text before the last '/', "" when there is none, "/" for "/x".
KO_API KobString kobParsePath(const KobString& path);

// A random (version 4) UUID in lowercase canonical form, 36 characters, safe as a file
// name. Null only when the system has no randomness to give.
KO_API KobString kobGetUUID();

// There is no security subject on this platform: access gives null, release accepts null.
KO_API void* kobSubjectAccess() noexcept;
KO_API void kobSubjectRelease(void* subject) noexcept;
