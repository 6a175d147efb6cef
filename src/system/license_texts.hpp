#pragma once
// The licence table carried inside the program: six files, in the order they are written.
#include <cstddef>
#include <span>
#include <string_view>

namespace qelvane {

struct LicenseText {
  std::string_view file;
  std::string_view text;  // ASCII with CR LF line ends, written byte for byte
};

std::span<const LicenseText> license_texts();

}  // namespace qelvane
