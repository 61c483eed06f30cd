// The report's account of which driver build ran: the host build linked into dxesim, or a
// PE32+ image run natively (where it lies, how it was placed, what its hardware accesses
// trapped), and every further image instance a scenario loaded.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "Board/Machine.h"
#include "Board/Report.h"
#include "Trace/StatusNames.h"
#include "Image/ImageInstance.h"
#include "Image/TrapEngine.h"
#include "ReportSections.h"

namespace sim::dxesim {

// An empty image list is what marks the host build. That case returns early with image.mode as its
// one fact, so everything below may rely on Images().front() and on a PE file behind it.
void DriverBuildSection(Machine &m, Report &r) {
  r.Begin("Driver build");
  if (m.Images().empty()) {
    r.Row("Mode", "host build (linked into dxesim)");
    r.Fact("image.mode", "host");
    return;
  }
  const image::ImageInstance &first = *m.Images().front();
  const image::DriverImageFile &file = first.File();
  const image::PlacedPe &placed = first.Placed();
  r.Row("Mode", "image (the PE32+ file run natively, hardware accesses trapped)");
  r.Row("Image", fmt::format(FMT_COMPILE("{} ({} bytes)"), file.pe.path, file.pe.bytes.size()));
  r.Row("Linker map", file.map_path);
  const uint16_t subsystem = file.pe.image.subsystem;
  r.Row("Subsystem", fmt::format(FMT_COMPILE("{} ({})"), subsystem,
                                 subsystem == image::kSubsystemBootServiceDriver ? "EFI boot service driver" : "EFI runtime driver"));
  // The DXE core allocates a driver by its subsystem; a board may give other memory types.
  const EFI_MEMORY_TYPE usual = subsystem == image::kSubsystemBootServiceDriver ? EfiBootServicesCode : EfiRuntimeServicesCode;
  // The row appears just when the board's code type departs from the usual one for the subsystem;
  // no fact records it. The casts make the enum values print as numbers.
  if (m.Board().image.code_type != usual)
    r.Row("Memory types", fmt::format(FMT_COMPILE("the board's [image] code type {} differs from the subsystem's usual {}"),
                                      uint32_t(m.Board().image.code_type), uint32_t(usual)));
  r.Row("ImageBase", fmt::format(FMT_COMPILE("0x{:X} (size 0x{:X}, preferred base 0x{:X})"), placed.base, placed.size,
                                 file.pe.image.preferred_base));
  r.Row("Relocations", fmt::format(FMT_COMPILE("{} DIR64 applied in {} block{}"), placed.relocations_applied,
                                   placed.relocation_blocks, placed.relocation_blocks == 1 ? "" : "s"));
  const image::RewriteCounts rw = first.Rewrites();
  // PUSHFQ, PAUSE and POPFQ run in user mode without faulting, while HLT is privileged and faults
  // there. Replacing them with HLT is what lets these sites be trapped; the counts say how many
  // sites were patched, not how often they ran.
  r.Row("Rewritten sites", fmt::format(FMT_COMPILE("{} PUSHFQ, {} PAUSE, {} POPFQ (to trapping HLT)"), rw.pushf, rw.pause, rw.popf));
  // These counts come from a static call on the engine and not from `first`, so do not read them
  // as belonging to one particular image instance.
  const image::TrapCounts t = image::TrapEngine::Counts();
  r.Row("Traps taken", fmt::format("{} in all: IN {}, OUT {}, MMIO read {}, MMIO write {}, RDTSC {}, CLI {}, STI {}, "
                                   "PUSHFQ {}, PAUSE {}, breakpoint {}; {} timer interrupt{} entered by redirection",
                                   t.Total(), t.port_in, t.port_out, t.mmio_read, t.mmio_write, t.rdtsc, t.cli, t.sti,
                                   t.pushf, t.pause, t.breakpoint, t.interrupts, t.interrupts == 1 ? "" : "s"));
  r.Fact("image.mode", "image");
  r.Fact("image.base", fmt::format(FMT_COMPILE("0x{:X}"), placed.base));
  r.Fact("image.relocations", fmt::format(FMT_COMPILE("{}"), placed.relocations_applied));
  r.Fact("image.traps", fmt::format(FMT_COMPILE("{}"), t.Total()));
  for (size_t k = 0; k < m.ExtraImages().size(); ++k) {
    const Machine::ExtraImage &extra = m.ExtraImages()[k];
    // Images()[0] is the driver described above, so extra image k sits at k + 1: the first extra,
    // k = 0, is Images()[1]. This holds as long as both lists grow together and in the same order;
    // an entry added to one of them alone would pair a name with the wrong instance or run past
    // the end.
    const image::ImageInstance &instance = *m.Images()[k + 1];
    r.Row(fmt::format(FMT_COMPILE("Image {}"), extra.name),
          fmt::format(FMT_COMPILE("handle {}, entry point returned {}"), m.BootServices().HandleName(extra.handle),
                      StatusName(extra.entry_status)));
    // The plural endings are spliced into the words, so one notification reads "1 protocol notify"
    // and two read "2 protocol notifies". hint_read is optional: "none" means no value was found,
    // which differs from a hint of 0.
    r.Row(fmt::format(FMT_COMPILE("Image {} load"), extra.name),
          fmt::format("{} port read{}, {} flash trial{} (hint found {}), {} pointer{} registered, {} protocol notif{} "
                      "registered, EFI_EDID_OVERRIDE_PROTOCOL on {}",
                      extra.port_reads, extra.port_reads == 1 ? "" : "s", extra.flash_trials,
                      extra.flash_trials == 1 ? "" : "s", extra.hint_read ? fmt::format(FMT_COMPILE("{}"), *extra.hint_read) : "none",
                      extra.registrations, extra.registrations == 1 ? "" : "s", extra.notify_registrations,
                      extra.notify_registrations == 1 ? "y" : "ies",
                      extra.edid_protocol_handle.empty() ? "no handle" : extra.edid_protocol_handle));
    // The image's name becomes part of each fact key, so an image named "second" yields
    // "image.second.handle". Two extra images of the same name would produce the same keys.
    const std::string key = "image." + extra.name;
    r.Fact(key + ".entry_status", StatusName(extra.entry_status));
    r.Fact(key + ".handle", m.BootServices().HandleName(extra.handle));
    r.Fact(key + ".port_reads", fmt::format(FMT_COMPILE("{}"), extra.port_reads));
    r.Fact(key + ".flash_trials", fmt::format(FMT_COMPILE("{}"), extra.flash_trials));
    r.Fact(key + ".hint_read", extra.hint_read ? fmt::format(FMT_COMPILE("{}"), *extra.hint_read) : "none");
    r.Fact(key + ".registrations", fmt::format(FMT_COMPILE("{}"), extra.registrations));
    r.Fact(key + ".notify_registrations", fmt::format(FMT_COMPILE("{}"), extra.notify_registrations));
    r.Fact(key + ".edid_protocol_handle", extra.edid_protocol_handle.empty() ? "none" : extra.edid_protocol_handle);
    // Its own variables: the TSC frequency it holds, and whether it uses the first's state block.
    auto read_u64 = [&](const char *symbol) -> std::optional<uint64_t> {
      const auto at = instance.Symbol(symbol);
      if (!at) return std::nullopt;
      uint64_t v;
      // memcpy reads the variable without asking for alignment or for a matching C++ type at that
      // address.
      std::memcpy(&v, reinterpret_cast<const void *>(*at), sizeof(v));
      return v;
    };
    // No fact is written when the image has no such symbol; a frequency of 0 is still reported as
    // 0.
    if (auto hz = read_u64("mTscFrequency")) r.Fact(key + ".tsc_frequency_hz", fmt::format(FMT_COMPILE("{}"), *hz));
    const auto own_state = read_u64("mBootScriptState");
    const auto first_state = m.Images().front()->Symbol("mBootScriptState");
    // Both images must know the symbol, or the comparison means nothing and no fact is written.
    if (own_state && first_state) {
      // This `first` is the first image's pointer value and hides the ImageInstance reference of
      // the same name from the top of the function.
      uint64_t first = 0;
      std::memcpy(&first, reinterpret_cast<const void *>(*first_state), sizeof(first));
      // What is compared is the pointer each variable holds, not where the variables lie, as each
      // image has its own copy of the variable. Zero is tested first, so two null pointers read
      // "none" and not "shared". If both hold 0x5000 the result is "shared"; 0x6000 against 0x5000
      // gives "own".
      r.Fact(key + ".boot_script_state", *own_state == 0 ? "none" : *own_state == first ? "shared" : "own");
    }
  }
}

}  // namespace sim::dxesim
