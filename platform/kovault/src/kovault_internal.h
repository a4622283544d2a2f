#pragma once
#include <string_view>

#include <kocore/kob_string.h>
#include <kovault/lineage.h>
#include <kovault/repository.h>

namespace kovault::detail {

// The platform's own answers, behind the replaceable provider.
RepositoryConfigurationManager* newRepositoryConfigurationManager() noexcept;
KoLineageAnalysis* newLineageAnalysis() noexcept;
KoResourceManager* newResourceManager() noexcept;
bool resolveLocalFile(const KobString& reference, KobString& file, bool* relative, KobString& error) noexcept;

// Assigns without throwing; out of memory leaves `out` null.
void setText(KobString& out, std::string_view text) noexcept;

}  // namespace kovault::detail
