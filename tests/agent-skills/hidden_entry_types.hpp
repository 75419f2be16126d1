#pragma once
// Folder listings as file systems that do not fill in `d_type` give them: while a HiddenEntryTypes
// is alive, every entry readdir answers in this test program has the type DT_UNKNOWN. The program's
// own readdir stands in front of the C library's and passes everything else through.

namespace kovra::testing {

class HiddenEntryTypes {
 public:
  HiddenEntryTypes();
  ~HiddenEntryTypes();
  HiddenEntryTypes(const HiddenEntryTypes&) = delete;
  HiddenEntryTypes& operator=(const HiddenEntryTypes&) = delete;
};

}  // namespace kovra::testing
