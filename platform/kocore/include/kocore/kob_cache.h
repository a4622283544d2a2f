#pragma once
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// The plugin cache's text form: "KWFC1:" + base64 of the bytes. A keyless, versioned,
// reversible encoding that keeps the file printable. It is not encryption and hides
// nothing: the cache holds nothing secret.
KO_API KobString kobEncodeCacheText(const KobString& text);
// The original bytes, or a null text when the prefix is missing or the base64 is bad.
KO_API KobString kobDecodeCacheText(const KobString& text);

// The names the plugin cache calls.
inline KobString kobEncryptString(const KobString& text) { return kobEncodeCacheText(text); }
inline KobString kobDecryptString(const KobString& text) { return kobDecodeCacheText(text); }
