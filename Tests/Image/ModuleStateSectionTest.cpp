// Every writable object of the driver must live in the module state section: anything in .data
// or .bss would keep its value from one simulated load to the next.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DriverLink/ModuleState.h"
#include "Image/ToolOutput.h"
#include "Library/ServiceTablesLib.h"

namespace {

// Checks from two sides that driver state lives in the module state section. At build level, the
// archives named in EDID_DRIVER_ARCHIVES, a '|'-separated list, are dumped one by one with
// objdump, and a nonempty section with a writable name fails the test along with the object file
// that holds it. At run time, the service table globals must lie inside the section and return to
// their load-time values on Restore.
std::vector<std::string> Archives() {
  std::vector<std::string> out;
  std::stringstream in(EDID_DRIVER_ARCHIVES);
  std::string item;
  while (std::getline(in, item, '|'))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Writable sections with bytes in them, per object file of an archive.
std::vector<std::string> StrayWritableSections(const std::string &archive) {
  const std::string dump = RunTool(fmt::format("{} -h {}", EDID_OBJDUMP, archive));
  std::vector<std::string> stray;
  std::istringstream in(dump);
  std::string line, object;
  // "  1 .data         00000008  0000000000000000 ..."
  while (std::getline(in, line)) {
    // A "name.o: file format ..." line precedes its object's section rows, so the name is kept
    // until the next such line.
    if (line.find("file format") != std::string::npos) object = line.substr(0, line.find(':'));
    std::istringstream words(line);
    std::string index, name, size;
    // Rows without a decimal index and a hex size are dropped, such as the "Idx Name Size" heading
    // or a flags row starting "CONTENTS,".
    if (!(words >> index >> name >> size) || index.find_first_not_of("0123456789") != std::string::npos ||
        size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    const bool writable = name == ".data" || name.rfind(".data.", 0) == 0 || name == ".bss" ||
                          name.rfind(".bss.", 0) == 0 || name.rfind(".tdata", 0) == 0 ||
                          name.rfind(".tbss", 0) == 0;
    // .data.rel.ro also matches the ".data." prefix above, but holds constants that are read-only
    // once relocated.
    const bool relro = name.rfind(".data.rel.ro", 0) == 0;
    if (writable && !relro && std::stoull(size, nullptr, 16) != 0)
      stray.push_back(object + ": " + name);
  }
  return stray;
}

TEST(ModuleStateSection, NoWritableDriverObjectOutsideIt) {
#if defined(EDID_SANITIZED)
  GTEST_SKIP() << "sanitizer instrumentation adds writable data of its own; the plain build checks this";
#endif
  for (const auto &archive : Archives()) {
    const auto stray = StrayWritableSections(archive);
    std::string list;
    for (const auto &s : stray) list += "\n  " + s;
    EXPECT_TRUE(stray.empty()) << archive << " has writable data outside the module state section:" << list;
  }
}

TEST(ModuleStateSection, HoldsTheServiceTableGlobals) {
  EXPECT_TRUE(sim::module_state::Contains(&gBootServices));
  EXPECT_TRUE(sim::module_state::Contains(&gSystemTable));
  EXPECT_GT(sim::module_state::Size(), 0u);
}

// The section's bytes, read and written past the sanitizer: it may hold padding between objects.
__attribute__((no_sanitize_address)) std::vector<unsigned char> SectionBytes() {
  const volatile unsigned char *p = static_cast<const unsigned char *>(sim::module_state::Begin());
  std::vector<unsigned char> out(sim::module_state::Size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}
__attribute__((no_sanitize_address)) void FillSection(unsigned char value) {
  volatile unsigned char *p = static_cast<unsigned char *>(const_cast<void *>(sim::module_state::Begin()));
  for (size_t i = 0; i < sim::module_state::Size(); ++i) p[i] = value;
}

// A variable put back, and every byte of the section from its first to its last, whatever the
// driver left in them.
TEST(ModuleStateSection, RestoreBringsBackLoadTimeValues) {
  sim::module_state::Restore();  // first use takes the load-time snapshot
  gBootServices = reinterpret_cast<EFI_BOOT_SERVICES *>(0x1234);
  sim::module_state::Restore();
  EXPECT_EQ(gBootServices, nullptr);
  const std::vector<unsigned char> load_time = SectionBytes();
  for (unsigned char scribble : {0x00, 0xA5, 0xFF}) {
    FillSection(scribble);
    sim::module_state::Restore();
    EXPECT_EQ(SectionBytes(), load_time) << "after filling the section with " << int{scribble};
  }
}

}  // namespace
