#pragma once
// The inbox "gelen" in the support folder, through which the file-manager action hands files to
// the application: each request is a ".txt" file of paths, NUL-separated as the action writes
// them, or one path per line. collect() reads and deletes every pending request.
#include <filesystem>
#include <string>
#include <vector>

namespace tavremul::app::ShellInbox {

// "gelen" in the support folder.
std::filesystem::path folder();

// The paths named by all pending requests, in the order of the request names, each once and
// only when something exists there; every request read is deleted. Never throws: a request that
// cannot be read or deleted is one "gelen: " line on standard error.
std::vector<std::string> collect();

}  // namespace tavremul::app::ShellInbox
