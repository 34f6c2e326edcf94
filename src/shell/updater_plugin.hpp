#pragma once
// The updater plugin: finds a newer release in the manifest at the configured endpoint, downloads
// its package, checks the package's minisign signature against the configured public key and
// replaces the installed program with it.

#include <expected>
#include <memory>
#include <string>

#include "lib/context.hpp"
#include "shell/plugin.hpp"

namespace qel::shell {

// Built from the "updater" settings of the context (`endpoints`, `pubkey`); an error when they
// are missing or malformed.
std::expected<std::unique_ptr<Plugin>, std::string> make_updater_plugin(const lib::Context& context);

}  // namespace qel::shell
