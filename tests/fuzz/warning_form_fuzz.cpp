// libFuzzer target: the warning-page parser on arbitrary pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "downloader/warning_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  if (auto form = deskforge::parse_warning_form(page)) {
    // Whatever was captured must lie inside the page and be usable to build the next URL.
    if (form->action.empty() || form->confirm.empty() || form->uuid.empty()) __builtin_trap();
    (void)deskforge::confirmation_url(*form, "id");
  }
  return 0;
}
