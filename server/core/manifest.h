// The release manifest: a TOML file naming groups, products, files (with
// where their content comes from), managed directories and extra records.
// docs/server.md describes the format.
#pragma once

#include <string>

#include "release_spec.h"

namespace veltroy::server {

// Reads a manifest file. Relative sources are taken from "root" (itself
// relative to the manifest's directory; default: that directory). false with
// "FILE: what is wrong" (and the line where toml++ knows it).
bool LoadManifest(const std::string& strPath, ReleaseSpec& spec, std::string& strError);
// The same from a text; strBaseDir resolves relative sources.
bool ParseManifest(const std::string& strText, const std::string& strBaseDir, ReleaseSpec& spec, std::string& strError);

// A manifest text for spec (files with absolute sources, defaults left out),
// to edit and serve.
std::string FormatManifest(const ReleaseSpec& spec);

}  // namespace veltroy::server
