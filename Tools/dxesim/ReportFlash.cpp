// Report sections "Flash discovery", "SPI controller" and "Flash descriptor": each candidate the
// discovery tried and what its trial did, the part identified and the hint written back, the
// SPI controller's registers after load, the descriptor as it really is next to what the driver
// read of it, and the post codes SPI initialisation emitted.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DriverState.h"
#include "Board/Machine.h"
#include "Board/Report.h"
#include "Firmware/DxeServices.h"
#include "Firmware/FirmwareDataBoard.h"
#include "Firmware/PcdDatabase.h"
#include "Trace/StatusNames.h"
#include "Guids.h"
#include "Hardware/FlashBoard.h"
#include "Hardware/Hardware.h"
#include "Library/FlashDeviceLib.h"
#include "Library/HardwareAccessLib.h"
#include "Library/PchSpiLib.h"
#include "IndustryStandard/SpiFlashOpcodes.h"

namespace sim::dxesim {

namespace {

std::string Hex(uint64_t v) { return fmt::format(FMT_COMPILE("0x{:X}"), v); }
std::string Hex8(uint64_t v) { return fmt::format(FMT_COMPILE("0x{:08X}"), v); }
// Times are in picoseconds, 1e9 to the millisecond, so 2500000000 prints as "2.500 ms".
std::string Ms(uint64_t ps) { return fmt::format(FMT_COMPILE("{:.3f} ms"), static_cast<double>(ps) / 1e9); }

const char *TypeName(uint64_t type) {
  switch (type) {
    case FLASH_DEVICE_TYPE_JEDEC: return "JEDEC parallel";
    case FLASH_DEVICE_TYPE_FWH: return "firmware hub";
    case FLASH_DEVICE_TYPE_PARALLEL: return "parallel";
    case FLASH_DEVICE_TYPE_SPI: return "SPI";
    default: return "unknown type";
  }
}

// Assembles up to four bytes, least significant first. Bytes past the end of the vector count as
// zero, so a short PCD value gives a partial number instead of an out-of-range read: {0x20, 0x71,
// 0x17} at offset 0 gives 0x177120.
uint32_t Le32(const std::vector<uint8_t> &b, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && offset + i < b.size(); ++i) v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return v;
}

// One candidate trial, reconstructed from the trace: from the GetSize of its entry to the next.
struct Trial {
  uint64_t token = 0;
  bool entry_found = false;
  bool command_asked = false;
  bool command_found = false;
  std::vector<uint8_t> entry;                // the PCD value as the database holds it
  // These are borrowed pointers into the trace and the window's access log, not copies, so a Trial
  // is usable only while those records stay in place.
  std::vector<const TraceRecord *> cycles;   // SPI cycles the controller ran
  std::vector<const FlashWindowAccess *> window;  // flash window accesses
  std::optional<uint64_t> fdata0;            // first FDATA0 read: the ID the driver compared
  // Set only when the driver writes this trial's token to the hint PCD; nothing recorded during
  // the trial itself decides it.
  bool identified = false;
};

// The first Get32 of the hint sets ran, and the first hint_written value closes the discovery: no
// trial is added or extended after it. Both statuses stay 0 when the trace gives none.
struct Discovery {
  bool ran = false;
  std::optional<uint64_t> hint_read;
  std::optional<uint64_t> hint_written;
  uint64_t read_status = 0, write_status = 0;
  std::vector<Trial> trials;
};

// Replays the trace once as a small state machine. Reading the hint starts the discovery, a
// GetSize in the device token space opens a trial, later records are added to the newest trial,
// and writing the hint ends it all. The result depends on record order, so the trace must be
// walked from its start.
Discovery Reconstruct(Machine &m) {
  Discovery d;
  // This is the driver's own base address as it stands now, after the run. While it is zero, no
  // FDATA0 read can be matched to a trial.
  const uint64_t spi_bar = DRIVER_VALUE(m, mSpiBar);
  PcdDatabase &pcd = m.Pcd();
  // The window keeps its own log of accesses; each goes to the trial running when it was made.
  const auto &window = m.Flash().WindowModel().Accesses();
  size_t next_access = 0;
  // Hands the newest trial every access up to the given sequence number. The index also moves on
  // when an access is dropped, either because no trial is open yet or because the hint is already
  // written, so a later trial can't pick up an old access.
  auto window_until = [&](uint64_t seq) {
    for (; next_access < window.size() && window[next_access].seq <= seq; ++next_access)
      if (!d.trials.empty() && !d.hint_written) d.trials.back().window.push_back(&window[next_access]);
  };
  for (const auto &r : m.Ctx().trace.Records()) {
    // This must come before the record is handled. If the record is the GetSize that opens a new
    // trial, the accesses made before it still belong to the previous trial.
    window_until(r.seq);
    if (r.channel == "pcd") {
      const std::string guid = r.S("guid");
      const bool hint = guid == "default" && r.U("token") == PCD_FLASH_DEVICE_TOKEN_HINT;
      const bool device_space = guid == "gFlashDeviceTokenSpaceGuid";
      const bool command_space = guid == "gFlashCommandTokenSpaceGuid";
      // Only the first read of the hint counts, since a later one would replace the value the
      // discovery started from.
      if (hint && r.op == "Get32" && !d.hint_read) {
        d.ran = true;
        d.hint_read = r.U("value");
        d.read_status = r.U("status").value_or(0);
      } else if (hint && r.op == "Set32" && d.ran && !d.hint_written) {
        d.hint_written = r.U("value");
        d.write_status = r.U("status").value_or(0);
        // A trial won if the hint now names the newest candidate: after trials 3 and 5, writing 5
        // marks the second one. Writing 0 marks none, and neither does a token other than the last
        // one tried.
        if (!d.trials.empty() && d.hint_written != 0u && *d.hint_written == d.trials.back().token)
          d.trials.back().identified = true;
      } else if (d.ran && !d.hint_written && device_space && r.op == "GetSize") {
        Trial t;
        t.token = r.U("token").value_or(0);
        // The entry bytes come from the PCD database and not from the trace, so they can be shown
        // even for a candidate whose pointer the driver failed to get.
        if (auto v = pcd.Find(&gFlashDeviceTokenSpaceGuid, t.token)) t.entry = v->bytes;
        d.trials.push_back(std::move(t));
      } else if (!d.trials.empty() && !d.hint_written && r.op == "GetPtr") {
        // A zero pointer means the lookup failed. The token space tells the two lookups apart: the
        // device space holds the entry, the command space its command table.
        if (device_space) d.trials.back().entry_found = r.U("pointer").value_or(0) != 0;
        if (command_space) {
          d.trials.back().command_asked = true;
          d.trials.back().command_found = r.U("pointer").value_or(0) != 0;
        }
      }
      continue;
    }
    // Before the first trial there is nothing to attach a record to, and after the hint write the
    // SPI traffic belongs to later work of the driver.
    if (d.trials.empty() || d.hint_written) continue;
    Trial &t = d.trials.back();
    if (r.Is(event::kSpiCycle)) {
      t.cycles.push_back(&r);
    } else if (r.channel == "mmio") {
      const uint64_t address = r.U("address").value_or(0);
      // Later reads of FDATA0 in the same trial are data of other cycles, so only the first is
      // kept. The test for a zero base stops a bare register offset from matching a low address.
      if (spi_bar != 0 && address == spi_bar + PCH_SPI_FDATA0 && r.op == "Read32" && !t.fdata0) t.fdata0 = r.U("value");
    }
  }
  // Collects accesses made after the last trace record, which matter when the discovery ended
  // without writing the hint.
  window_until(UINT64_MAX);
  return d;
}

// The early returns follow the order in which a trial can stop: no entry, a type out of range, no
// command table. Only a trial that got past all three ends with "identified" or "not identified".
std::string TrialText(const Trial &t) {
  if (!t.entry_found) return "no entry value: passed over";
  // The type is the first byte of the entry and the DeviceId the little-endian dword at offset 4.
  // An empty entry gives 0 for both.
  const uint64_t type = t.entry.empty() ? 0 : t.entry[0];
  const uint32_t id = Le32(t.entry, 4);
  std::string text = fmt::format(FMT_COMPILE("{} (type {}), DeviceId {}"), TypeName(type), type, Hex8(id));
  // Tested before the command table, because such a trial has no table lookup either and would
  // otherwise be reported as lacking a table value.
  if (type > FLASH_DEVICE_TYPE_MAX) return text + ": passed over before its command table was read";
  if (!t.command_found) return text + ": no command table value: passed over";
  switch (type) {
    case FLASH_DEVICE_TYPE_JEDEC:
    case FLASH_DEVICE_TYPE_FWH: {
      std::string seq;
      std::optional<uint64_t> read;
      // Lists the accesses in order as "W value@address" or "R value@address". The first read is
      // taken as the ID the driver compared; reads after it only appear in the list.
      for (const auto *a : t.window) {
        seq += fmt::format(FMT_COMPILE("{}{} {}@{}"), seq.empty() ? "" : ", ", a->write ? "W" : "R", Hex(a->value), Hex(a->address));
        if (!a->write && !read) read = a->value;
      }
      text += fmt::format(FMT_COMPILE("; window {}"), seq.empty() ? "untouched" : seq);
      // Only the low 16 bits of the DeviceId take part for these types: 0x12345678 is shown as
      // compared with 0x5678.
      if (read) text += fmt::format(FMT_COMPILE("; ID read {}, compared with {}"), Hex(*read), Hex(id & 0xFFFF));
      break;
    }
    case FLASH_DEVICE_TYPE_PARALLEL: text += "; no identification routine for the type, the flash untouched"; break;
    case FLASH_DEVICE_TYPE_SPI: {
      // This DeviceId is a marker and not a real ID, so it has to be tested before FDATA0 is
      // looked at.
      if (id == FLASH_DEVICE_ID_FROM_DESCRIPTOR) {
        text += "; size from the descriptor, no ID check";
      } else if (!t.fdata0) {
        text += "; no JEDEC ID read (the table reads no ID bytes)";
      } else {
        // The ID cycle is expected to be the trial's first cycle and to use opcode menu entry 0.
        // If there is no cycle, or the first used another entry, the driver read FDATA0 without an
        // ID cycle having run, and the text says so.
        const TraceRecord *first = t.cycles.empty() ? nullptr : t.cycles.front();
        if (first != nullptr && first->U("entry") == 0u) {
          text += fmt::format(FMT_COMPILE("; ID cycle {} ({}), FDATA0 {}"), first->S("data").empty() ? "-" : first->S("data"),
                              first->S("result"), Hex8(*t.fdata0));
          // An atomic cycle polls the part's status until it is ready: more than one poll means
          // the part was busy (and ignored the cycle's commands).
          if (first->U("polls").value_or(0) > 1)
            text += fmt::format(FMT_COMPILE(" (the part was busy: {} status polls)"), *first->U("polls"));
        }
        else
          text += fmt::format(FMT_COMPILE("; the ID cycle did not start (controller busy), FDATA0 {}"), Hex8(*t.fdata0));
      }
      text += fmt::format(FMT_COMPILE("; {} SPI cycle{}"), t.cycles.size(), t.cycles.size() == 1 ? "" : "s");
      break;
    }
  }
  return text + (t.identified ? ": identified" : ": not identified");
}

// The last value the driver wrote to each MMIO address, from one pass over the trace.
std::map<uint64_t, std::optional<uint64_t>> LastWrites(Machine &m) {
  std::map<uint64_t, std::optional<uint64_t>> out;
  // Writes of any width match, and each is filed under its exact address, so a byte write inside a
  // wider register gets a key of its own. A later write replaces an earlier one.
  for (const auto &r : m.Ctx().trace.Records())
    if (r.channel == "mmio" && r.op.rfind("Write", 0) == 0)
      if (auto a = r.U("address")) out[*a] = r.U("value");
  return out;
}

// The last value the driver wrote to a SPI register.
std::optional<uint64_t> LastWrite(Machine &m, const std::map<uint64_t, std::optional<uint64_t>> &writes,
                                  uint64_t offset) {
  const uint64_t spi_bar = DRIVER_VALUE(m, mSpiBar);
  // With no base address the sum below would be a bare offset, which might match an unrelated
  // address. The caller sees the same empty result as for a register that was not written.
  if (spi_bar == 0) return std::nullopt;
  auto it = writes.find(spi_bar + offset);
  return it != writes.end() ? it->second : std::nullopt;
}

// What FDOD answered after the last FDOC write of each selector: the driver's reading of the
// descriptor items.
std::map<uint64_t, std::optional<uint64_t>> DescriptorItemReads(Machine &m) {
  std::map<uint64_t, std::optional<uint64_t>> out;
  const uint64_t spi_bar = DRIVER_VALUE(m, mSpiBar);
  if (spi_bar == 0) return out;
  // The data register has no address of its own in the trace, so the last selector written has to
  // be remembered to know which item a read returned. Reads before the first FDOC write are
  // dropped, and a repeated read of an item keeps the latest value.
  std::optional<uint64_t> selector;
  for (const auto &r : m.Ctx().trace.Records()) {
    if (r.channel != "mmio") continue;
    const uint64_t a = r.U("address").value_or(0);
    if (a == spi_bar + PCH_SPI_FDOC && r.op == "Write32") selector = r.U("value");
    if (a == spi_bar + PCH_SPI_FDOD && r.op == "Read32" && selector) out[*selector] = r.U("value");
  }
  return out;
}

std::optional<uint64_t> DescriptorItemRead(const std::map<uint64_t, std::optional<uint64_t>> &reads, uint32_t selector) {
  auto it = reads.find(selector);
  return it != reads.end() ? it->second : std::nullopt;
}

// Fills the section from the reconstructed discovery, then from the driver's globals as they are
// now. BriefFlash in ReportFormat.cpp reads some of these facts back by key and compares literal
// values such as "ran" and "none", so the two must change together.
void DiscoverySection(Machine &m, Report &r) {
  const Discovery d = Reconstruct(m);
  r.Begin("Flash discovery");
  if (!d.ran) {
    r.Text("discovery did not run");
    r.Fact("flash.discovery", "not run");
    return;
  }
  r.Fact("flash.discovery", "ran");
  // Success (0) adds nothing to the row; other statuses are appended as " (name)".
  auto failed = [](uint64_t status) {
    return status == 0 ? std::string() : fmt::format(FMT_COMPILE(" ({})"), StatusName(static_cast<EFI_STATUS>(status)));
  };
  r.Row(fmt::format(FMT_COMPILE("Hint at load, {}"), PcdTokenName(PCD_FLASH_DEVICE_TOKEN_HINT)), d.hint_read ? fmt::format(FMT_COMPILE("{}{}"), *d.hint_read, failed(d.read_status)) : "not read");
  r.Fact("flash.hint_at_load", fmt::format(FMT_COMPILE("{}"), d.hint_read.value_or(0)));
  // Joins the tokens in the order tried: trials 3 and 5 give "3,5". It stays empty without trials,
  // and the fact then becomes "none".
  std::string tokens;
  for (const auto &t : d.trials) tokens += fmt::format(FMT_COMPILE("{}{}"), tokens.empty() ? "" : ",", t.token);
  if (d.trials.empty()) r.Row("Candidates tried", "none (the token space is empty)");
  for (size_t i = 0; i < d.trials.size(); ++i) {
    const Trial &t = d.trials[i];
    r.Row(fmt::format(FMT_COMPILE("Trial {}: {}"), i + 1, PcdTokenName(t.token)), TrialText(t));
    r.Fact(fmt::format(FMT_COMPILE("flash.trial{}.token"), i + 1), fmt::format(FMT_COMPILE("{}"), t.token));
    // A candidate with a type above the maximum also counts as "passed over" here, since its
    // command table was not looked up and command_found is false.
    r.Fact(fmt::format(FMT_COMPILE("flash.trial{}.result"), i + 1),
           t.identified ? "identified" : (!t.entry_found || !t.command_found) ? "passed over" : "not identified");
  }
  r.Fact("flash.trials", tokens.empty() ? "none" : tokens);
  r.Fact("flash.trial_count", fmt::format(FMT_COMPILE("{}"), d.trials.size()));
  // At most one trial can match, because the hint write that marks it also stops further trials
  // from being added.
  const Trial *winner = nullptr;
  for (const auto &t : d.trials)
    if (t.identified) winner = &t;
  r.Row("Identified", winner ? PcdTokenName(winner->token) : "none");
  r.Fact("flash.identified_token", winner ? fmt::format(FMT_COMPILE("{}"), winner->token) : "none");
  // This is what the database holds now, whereas hint_written comes from the trace. The two can
  // differ, for example when the Set32 returned an error.
  const auto hint_now = m.Pcd().Value(nullptr, PCD_FLASH_DEVICE_TOKEN_HINT);
  r.Row(fmt::format(FMT_COMPILE("Hint written, {}"), PcdTokenName(PCD_FLASH_DEVICE_TOKEN_HINT)),
        d.hint_written ? fmt::format(FMT_COMPILE("{}{}"), *d.hint_written, failed(d.write_status)) : "not written");
  r.Fact("flash.hint_written", d.hint_written ? fmt::format(FMT_COMPILE("{}"), *d.hint_written) : "none");
  r.Fact("flash.hint", hint_now ? fmt::format(FMT_COMPILE("{}"), *hint_now) : "absent");

  const FLASH_DEVICE *current = DRIVER_VALUE(m, mCurrentFlashDevice);
  // Without a bound device there is nothing to dereference, so the section ends here and the
  // flash.device facts are absent.
  if (current == nullptr) {
    r.Row("Current flash device", "NULL (no candidate was bound)");
    r.Fact("flash.current_device", "null");
    return;
  }
  const FLASH_DEVICE &dev = *current;
  r.Fact("flash.current_device",
         reinterpret_cast<uint64_t>(current) == DRIVER_ADDRESS(m, mFlashDevice) ? "mFlashDevice" : "other");
  // BlockSize counts units of 256 bytes, so a value of 16 means blocks of 4096 bytes.
  r.Row("Current flash device",
        fmt::format(FMT_COMPILE("{} (type {}), DeviceId {}, SizeCode {}, {} blocks of {} x 256 bytes"), TypeName(dev.DeviceType),
                    dev.DeviceType, Hex8(dev.DeviceId), Hex(dev.SizeCode), dev.BlockCount, dev.BlockSize));
  r.Fact("flash.device.type", fmt::format(FMT_COMPILE("{}"), dev.DeviceType));
  r.Fact("flash.device.id", Hex(dev.DeviceId));
  r.Fact("flash.device.size_code", Hex(dev.SizeCode));
  r.Fact("flash.device.block_size", fmt::format(FMT_COMPILE("{}"), dev.BlockSize));
  r.Fact("flash.device.block_count", fmt::format(FMT_COMPILE("{}"), dev.BlockCount));
  const uint64_t table = reinterpret_cast<uint64_t>(dev.CommandTable);
  // The layout of the table is chosen by which driver global the pointer refers to, not by
  // DeviceType. A pointer to anything else is not cast, and no table row is written.
  if (table == DRIVER_ADDRESS(m, mSpiCommandTable)) {
    const SPI_COMMAND_TABLE &t = *reinterpret_cast<const SPI_COMMAND_TABLE *>(table);
    r.Row("SPI command table", fmt::format(FMT_COMPILE("OPMENU {} {}, OPTYPE {}, PREOP {}, Flags {}, Size {}, erase block {}"),
                                           Hex8(t.OpMenuLow), Hex8(t.OpMenuHigh), Hex(t.OpType), Hex(t.PrefixOpcodes),
                                           Hex(t.Flags), Hex(t.Size), Hex(t.EraseBlockSize)));
    r.Fact("flash.device.size", Hex(t.Size));
  } else if (table == DRIVER_ADDRESS(m, mParallelCommandTable)) {
    const PARALLEL_COMMAND_TABLE &t = *reinterpret_cast<const PARALLEL_COMMAND_TABLE *>(table);
    r.Row("Parallel command table", fmt::format(FMT_COMPILE("ID at {}, commands at {} and {}"), Hex(t.IdAddress),
                                                Hex(t.CommandAddress1), Hex(t.CommandAddress2)));
  }
}

// Sets what the driver holds in its globals and what it wrote according to the trace beside the
// state of the controller model, so that a write that did not take effect shows up.
void SpiSection(Machine &m, Report &r) {
  FlashHardware &flash = m.Flash();
  SpiController &spi = flash.Spi();
  r.Begin("SPI controller");
  // A size of zero means the registers are not decoded anywhere. The register reads below are made
  // only when it is non-zero.
  const Window bar = flash.SpiBar();
  r.Row("SPI BAR", fmt::format(FMT_COMPILE("mSpiBar {}; the controller decodes at {}"), Hex(DRIVER_VALUE(m, mSpiBar)),
                               bar.size ? Hex(bar.base) : std::string("nowhere (RCBA disabled)")));
  r.Fact("spi.bar", Hex(DRIVER_VALUE(m, mSpiBar)));
  r.Row("Flash window base", fmt::format(FMT_COMPILE("mFlashBase {}"), Hex(DRIVER_VALUE(m, mFlashBase))));
  r.Fact("spi.flash_base", Hex(DRIVER_VALUE(m, mFlashBase)));

  // Registers as the driver left them: the value it programmed, and what the register holds. A
  // lock (FLOCKDN, VCL) makes the controller ignore the write; a register keeps only its own bits.
  struct Reg {
    const char *name;
    const char *fact;
    const char *model_name;  // as the controller's trace names it
    uint32_t offset;
    unsigned width;
  };
  // Width is in bytes and is passed to Peek, so it must match the size of the register or a
  // neighbour's bits would end up in the comparison.
  static constexpr Reg kRegs[] = {
      {"OPMENU 0-3", "spi.opmenu_low", "OPMENU0", PCH_SPI_OPMENU0, 4},
      {"OPMENU 4-7", "spi.opmenu_high", "OPMENU1", PCH_SPI_OPMENU1, 4},
      {"OPTYPE", "spi.optype", "OPTYPE", PCH_SPI_OPTYPE, 2},
      {"PREOP", "spi.preop", "PREOP", PCH_SPI_PREOP, 2},
      {"LVSCC", "spi.lvscc", "LVSCC", PCH_SPI_LVSCC, 4},
      {"UVSCC", "spi.uvscc", "UVSCC", PCH_SPI_UVSCC, 4},
  };
  // Collected once for all registers, so that the trace isn't walked again for each row.
  const auto writes = LastWrites(m);
  for (const Reg &reg : kRegs) {
    const auto written = LastWrite(m, writes, reg.offset);
    const uint64_t now = bar.size ? spi.Peek(reg.offset, reg.width) : 0;
    // Holds the reason of the last ignored write to this register and stays empty if none was
    // ignored. The match is by the controller's own register name, so model_name must be spelled
    // as the trace spells it.
    std::string lock;
    for (const auto *rec : m.Ctx().trace.Select(event::kSpiWriteIgnored))
      if (rec->S("register") == reg.model_name) lock = rec->S("reason");
    // The order of the cases matters. A locked register usually differs from the written value
    // too, so the lock is tested before the comparison; otherwise it would be explained as bits
    // the register doesn't keep.
    std::string text;
    if (!written)
      text = fmt::format(FMT_COMPILE("not programmed, holds {}"), Hex(now));
    else if (!lock.empty())
      text = fmt::format(FMT_COMPILE("programmed {}, ignored ({} set): holds {}, what earlier firmware locked"), Hex(*written), lock,
                         Hex(now));
    else if (now != *written)
      text = fmt::format(FMT_COMPILE("programmed {}, holds {} (the bits the register keeps)"), Hex(*written), Hex(now));
    else
      text = fmt::format(FMT_COMPILE("programmed {}, reads {}"), Hex(*written), Hex(now));
    r.Row(reg.name, text);
    // Each register gives three facts: the value the driver wrote, the value held now under
    // "_register", and the lock that blocked a write under "_ignored". BriefFlash shows the first
    // of them for LVSCC and UVSCC.
    r.Fact(reg.fact, written ? Hex(*written) : "none");
    r.Fact(std::string(reg.fact) + "_register", Hex(now));
    r.Fact(std::string(reg.fact) + "_ignored", lock.empty() ? "no" : lock);
  }
  if (bar.size) {
    r.Row("HSFS / SSFS / SSFC", fmt::format(FMT_COMPILE("{} / {} / {}"), Hex(spi.Peek(PCH_SPI_HSFS, 2)),
                                            Hex(spi.Peek(PCH_SPI_SSFS, 1)), Hex(spi.Peek(PCH_SPI_SSFC, 3))));
    r.Fact("spi.ssfs", Hex(spi.Peek(PCH_SPI_SSFS, 1)));
  }
  const uint8_t bios_cntl = m.Hw().lpc.BiosCntl();
  // SRC is bits 3:2 of the register: 0x08 gives 2.
  r.Row("BIOS_CNTL", fmt::format(FMT_COMPILE("{} at the end (board {}), SRC {}"), Hex(bios_cntl),
                                 Hex(m.Board().hardware.lpc.bios_cntl), (bios_cntl >> 2) & 3));
  r.Fact("spi.bios_cntl", Hex(bios_cntl));

  // The two counts are independent, so a denied cycle whose result isn't "done" appears in both,
  // and they must not be added up.
  size_t errors = 0, denied = 0;
  std::vector<size_t> per_chip(flash.SpiChips().size(), 0);
  for (const auto &c : spi.Cycles()) {
    if (c.result != "done") ++errors;
    if (c.reason.rfind("FRAP", 0) == 0) ++denied;
    // A negative chip number means the cycle is not assigned to a part. Such a cycle is in the
    // total but in no component count, so the components may add up to less.
    if (c.chip >= 0 && static_cast<size_t>(c.chip) < per_chip.size()) ++per_chip[static_cast<size_t>(c.chip)];
  }
  std::string by_chip;
  for (size_t i = 0; i < per_chip.size(); ++i) by_chip += fmt::format(FMT_COMPILE("; component {}: {}"), i + 1, per_chip[i]);
  r.Row("Software-sequenced cycles",
        fmt::format(FMT_COMPILE("{} ({} not done, {} denied by the region permissions){}"), spi.Cycles().size(), errors, denied, by_chip));
  r.Fact("spi.cycles", fmt::format(FMT_COMPILE("{}"), spi.Cycles().size()));
  r.Fact("spi.cycle_errors", fmt::format(FMT_COMPILE("{}"), errors));
  r.Fact("spi.cycles_denied", fmt::format(FMT_COMPILE("{}"), denied));
  for (size_t i = 0; i < per_chip.size(); ++i) r.Fact(fmt::format(FMT_COMPILE("spi.cycles.component{}"), i + 1), fmt::format(FMT_COMPILE("{}"), per_chip[i]));
  if (bar.size) {
    const uint64_t frap = spi.Peek(PCH_SPI_FRAP, 4);
    // Turns a permission field into region numbers: 0x0B has bits 0, 1 and 3 set and gives
    // "0,1,3". Callers shift the field down to bit 0 first, as only the low eight bits are looked
    // at.
    auto regions = [](uint64_t bits) {
      std::string out;
      for (int i = 0; i < 8; ++i)
        if (bits & (1u << i)) out += fmt::format(FMT_COMPILE("{}{}"), out.empty() ? "" : ",", i);
      return out.empty() ? std::string("none") : out;
    };
    r.Row("Region access (FRAP)", fmt::format(FMT_COMPILE("{}: the host reads regions {}, writes regions {}"), Hex8(frap),
                                              regions((frap & PCH_SPI_FRAP_BRRA_MASK) >> PCH_SPI_FRAP_BRRA_SHIFT),
                                              regions((frap & PCH_SPI_FRAP_BRWA_MASK) >> PCH_SPI_FRAP_BRWA_SHIFT)));
    r.Fact("spi.frap", Hex(frap));
  }
  // The parts as the boot leaves them: a write-enable latch left set shows here (and as a warning).
  const auto chips = flash.SpiChips();
  for (size_t i = 0; i < chips.size(); ++i) {
    const uint64_t now = m.Ctx().clock.Now();
    // The status depends on the time asked for, so it is taken at the current simulated time,
    // after the boot.
    const uint8_t status = chips[i]->Status(now);
    // Each text added starts with a comma because it follows the status value directly. "idle"
    // appears only when neither the busy bit nor the write-enable latch is set.
    std::string bits;
    if (status & SPI_STATUS_WIP) bits += fmt::format(FMT_COMPILE(", busy until {}"), Ms(chips[i]->BusyUntil()));
    if (status & SPI_STATUS_WEL) bits += ", write-enable latch set";
    const uint64_t reset_busy = chips[i]->Config().busy_at_reset_ps;
    r.Row(fmt::format(FMT_COMPILE("SPI part {} at the end"), i + 1),
          fmt::format(FMT_COMPILE("status {}{}{}"), Hex(status), bits.empty() ? ", idle" : bits,
                      reset_busy ? fmt::format(FMT_COMPILE(" (busy from reset until {})"), Ms(reset_busy)) : std::string()));
    r.Fact(fmt::format(FMT_COMPILE("spi.part{}.status"), i + 1), Hex(status));
  }

  const EFI_EVENT exit_event = DRIVER_VALUE(m, mSpiExitBootServicesEvent);
  const BOOLEAN exit_seen = DRIVER_VALUE(m, mSpiExitBootServicesSeen);
  const EFI_SMM_SYSTEM_TABLE2 *smst = DRIVER_VALUE(m, gSmst);
  const VOID *smm_interface = DRIVER_VALUE(m, mSpiSmmInterface);
  r.Row("Exit boot services", fmt::format(FMT_COMPILE("event {}, seen {}"), exit_event ? "created" : "none", exit_seen ? "yes" : "no"));
  r.Fact("spi.exit_boot_services_event", exit_event ? "created" : "none");
  r.Fact("spi.exit_boot_services_seen", exit_seen ? "true" : "false");
  r.Row("SMM", fmt::format(FMT_COMPILE("gSmst {}, SPI SMM interface {}"), smst ? Hex(reinterpret_cast<uintptr_t>(smst)) : "NULL",
                           smm_interface ? Hex(reinterpret_cast<uintptr_t>(smm_interface)) : "NULL"));
  r.Fact("spi.smst", smst ? "set" : "null");
  r.Fact("spi.smm_interface", smm_interface ? "located" : "null");

  // The pages that cover the registers, as the driver marks them.
  const uint64_t range = PCH_SPI_RUNTIME_RANGE_BASE(mRcbaBase), range_end = PCH_SPI_RUNTIME_RANGE_END(mRcbaBase);
  if (auto gcd = m.DxeServices().DescriptorAt(range)) {
    // The attributes come from the one descriptor that covers the start of the range. If it ends
    // early, say at 0x2000 for a range of 0x1000 to 0x3000, they don't describe the rest, and the
    // row notes the split.
    const bool whole = gcd->BaseAddress <= range && gcd->BaseAddress + gcd->Length >= range_end;
    r.Row("Register range", fmt::format(FMT_COMPILE("{}-{} (the pages of the registers at {}): attributes {}{}"), Hex(range),
                                        Hex(range_end - 1), Hex(uint64_t{mRcbaBase} + PCH_SPI_BAR_OFFSET_FROM_RCBA),
                                        MemoryAttributesText(gcd->Attributes), whole ? "" : " (the map splits it)"));
    r.Fact("spi.range_attributes", MemoryAttributesText(gcd->Attributes));
  }

  // Post codes of SPI initialisation: port 0x80 and CMOS 0x6F.
  size_t posts = 0;
  // Only the low byte is compared, so a wider write to the port counts if that byte matches.
  for (const auto &w : m.Hw().post_codes.Writes())
    if (w.port == PostCodePorts::kPort && (w.value & 0xFF) == PCH_SPI_INIT_POST_CODE) ++posts;
  r.Row("Post codes 0x41", fmt::format(FMT_COMPILE("{} at port 0x80; CMOS 0x6F holds {}"), posts, Hex(m.Hw().cmos.Byte(CMOS_POST_CODE_INDEX))));
  r.Fact("spi.post_codes", fmt::format(FMT_COMPILE("{}"), posts));
}

// Puts the true descriptor and window mapping from the flash model next to what the driver read
// through FDOC and FDOD, so a wrong reading can be told from a wrong descriptor.
void DescriptorSection(Machine &m, Report &r) {
  FlashHardware &flash = m.Flash();
  r.Begin("Flash descriptor");
  for (const auto &[k, v] : flash.Facts()) {
    // A JEDEC ID is written as its bytes ("207117"), not as a number.
    if (k.ends_with(".jedec_id")) r.TextFact(k, v);
    else r.Fact(k, v);
  }
  const DescriptorInfo &d = flash.Descriptor();
  r.Row("PCH", flash.Config().pch.Name());
  if (!d.valid) {
    r.Row("Descriptor", "not valid (no signature where this PCH looks)");
  } else {
    r.Row("Descriptor", fmt::format(FMT_COMPILE("valid, signature at {}; {} component{}; FLCOMP {}"), Hex(d.signature_offset),
                                    d.components, d.components == 1 ? "" : "s", Hex8(d.flcomp)));
    // The second density is shown only when the descriptor declares two components.
    r.Row("True densities", d.components >= 2 ? fmt::format(FMT_COMPILE("component 1 {} bytes, component 2 {} bytes"),
                                                            Hex(d.density_bytes[0]), Hex(d.density_bytes[1]))
                                              : fmt::format(FMT_COMPILE("component 1 {} bytes"), Hex(d.density_bytes[0])));
    std::string table;
    for (const auto &e : d.vscc) table += fmt::format(FMT_COMPILE("{}{} -> {}"), table.empty() ? "" : ", ", Hex8(e.jedec_id), Hex8(e.vscc));
    r.Row("VSCC table", table.empty() ? "empty" : table);
  }
  // What the processor sees of the flash at the top of 4 GiB.
  if (const auto mapped = flash.WindowModel().Mapped()) {
    // The window may be smaller than what is mapped: it shows the top of it.
    const uint64_t length = std::min(mapped->second - mapped->first + 1, flash.WindowModel().Where().size);
    // Both ends of the mapped range are inclusive. With flash 0x0-0xFFFFFF mapped and a window of
    // 0x800000 bytes, the length is 0x800000 and the row says that 0xFF800000-0xFFFFFFFF shows
    // flash 0x800000-0xFFFFFF.
    r.Row("Flash window", fmt::format(FMT_COMPILE("{}-0xFFFFFFFF shows flash {}-{} ({}){}"), Hex(kFourGiB - length),
                                      Hex(mapped->second + 1 - length), Hex(mapped->second),
                                      flash.WindowModel().MapsBiosRegion() ? "the BIOS region" : "the whole flash",
                                      flash.WindowModel().MapsBiosRegion() ? "; below it reads 0xFF" : ""));
  }
  // The driver's reading through FDOC/FDOD.
  const auto item_reads = DescriptorItemReads(m);
  const auto flmap0 = DescriptorItemRead(item_reads, PCH_SPI_FDOC_FLMAP0);
  const auto flcomp = DescriptorItemRead(item_reads, PCH_SPI_FDOC_FLCOMP);
  if (flmap0) {
    // The field holds the number of components minus one, so a field of 1 means two.
    const unsigned count = ((*flmap0 & PCH_SPI_FLMAP0_NC_MASK) >> PCH_SPI_FLMAP0_NC_SHIFT) + 1;
    r.Row("Driver read FLMAP0", fmt::format(FMT_COMPILE("{}: {} component{}"), Hex8(*flmap0), count, count == 1 ? "" : "s"));
    r.Fact("spi.driver.components", fmt::format(FMT_COMPILE("{}"), count));
  } else {
    r.Row("Driver read FLMAP0", "not read (descriptor not valid, or no SPI part identified)");
    r.Fact("spi.driver.components", "none");
  }
  if (flcomp) {
    const uint32_t code = static_cast<uint32_t>(*flcomp) & PCH_SPI_FLCOMP_DENSITY_MASK;
    // Each step of the code doubles the size from 512 KiB: 0 gives 0x80000 and 5 gives 0x1000000
    // (16 MiB). Codes 6 and 7 give 0, printed as "no size", while the fact is "none" only if the
    // item was not read.
    const uint32_t size = code > 5 ? 0 : 0x80000u << code;
    r.Row("Driver read FLCOMP", fmt::format(FMT_COMPILE("{}: density code {} (bits 2:0), {}"), Hex8(*flcomp), code,
                                            size ? fmt::format(FMT_COMPILE("{} bytes"), Hex(size)) : std::string("no size")));
    r.Fact("spi.driver.density1", Hex(size));
  } else {
    r.Fact("spi.driver.density1", "none");
  }
}

}  // namespace

// The order of the calls is the order in which the sections are opened. Each function begins its
// own section, so none relies on rows of another.
void FlashReportSections(Machine &m, Report &r) {
  DiscoverySection(m, r);
  SpiSection(m, r);
  DescriptorSection(m, r);
}

}  // namespace sim::dxesim
