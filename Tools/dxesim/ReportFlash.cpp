// Report sections "Flash discovery", "SPI controller" and "Flash descriptor": each candidate the
// discovery tried and what its trial did, the part identified and the hint written back, the
// SPI controller's registers after load, the descriptor as it really is next to what the driver
// read of it, and the post codes SPI initialisation emitted.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DriverState.h"
#include "ReportSections.h"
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

const char *TypeName(uint64_t type) {
  switch (type) {
    case FLASH_DEVICE_TYPE_JEDEC: return "JEDEC parallel";
    case FLASH_DEVICE_TYPE_FWH: return "firmware hub";
    case FLASH_DEVICE_TYPE_PARALLEL: return "parallel";
    case FLASH_DEVICE_TYPE_SPI: return "SPI";
    default: return "unknown type";
  }
}

uint32_t Le32(std::span<const uint8_t> b, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && offset + i < b.size(); ++i) v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return v;
}

// The SPI registers the driver programs: the value it wrote, and what the register holds. A lock
// (FLOCKDN, VCL) makes the controller ignore the write; a register keeps only its own bits.
struct Reg {
  const char *name;
  // Keys hashed when compiled, like a literal key.
  FactKey fact;           // the value written
  FactKey fact_register;  // the value held
  FactKey fact_ignored;   // the lock that made the controller ignore the write
  const char *model_name;     // as the controller's trace names it
  uint32_t offset;
  unsigned width;
};
constexpr Reg kRegs[] = {
    {"OPMENU 0-3", "spi.opmenu_low", "spi.opmenu_low_register", "spi.opmenu_low_ignored", "OPMENU0", PCH_SPI_OPMENU0, 4},
    {"OPMENU 4-7", "spi.opmenu_high", "spi.opmenu_high_register", "spi.opmenu_high_ignored", "OPMENU1", PCH_SPI_OPMENU1, 4},
    {"OPTYPE", "spi.optype", "spi.optype_register", "spi.optype_ignored", "OPTYPE", PCH_SPI_OPTYPE, 2},
    {"PREOP", "spi.preop", "spi.preop_register", "spi.preop_ignored", "PREOP", PCH_SPI_PREOP, 2},
    {"LVSCC", "spi.lvscc", "spi.lvscc_register", "spi.lvscc_ignored", "LVSCC", PCH_SPI_LVSCC, 4},
    {"UVSCC", "spi.uvscc", "spi.uvscc_register", "spi.uvscc_ignored", "UVSCC", PCH_SPI_UVSCC, 4},
};
constexpr size_t kRegCount = std::size(kRegs);
// The register at an offset of the block: its index in kRegs + 1, 0 for none (no two share one).
constexpr auto kRegAt = [] {
  std::array<uint8_t, PCH_SPI_REGISTER_BLOCK_SIZE> at{};
  for (size_t i = 0; i < kRegCount; ++i) at[kRegs[i].offset] = static_cast<uint8_t>(i + 1);
  return at;
}();

// One candidate trial, reconstructed from the PCD records and the models' logs: from the
// GetSize of its entry to the next.
struct Trial {
  uint64_t token = 0;
  bool entry_found = false;
  bool command_asked = false;
  bool command_found = false;
  uint64_t type = 0;                   // of the PCD value as the database holds it
  uint32_t id = 0;                     // its DeviceId
  const SpiCycle *first_cycle = nullptr;  // the first SPI cycle the controller ran
  size_t cycles = 0;
  std::span<const FlashWindowAccess> window;  // flash window accesses
  std::optional<uint64_t> fdata0;      // first FDATA0 read: the ID the driver compared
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

// What the flash sections read of the boot, gathered in one pass.
struct FlashTrace {
  Discovery discovery;
  std::optional<uint64_t> written[kRegCount];  // the last value the driver wrote to each register
  std::string lock[kRegCount];                 // why the controller ignored the last write ignored
  // What FDOD answered after the last FDOC write of each selector: the driver's reading of the
  // descriptor items it uses.
  std::optional<uint64_t> flmap0, flcomp;
};

// The fields of a record the flash sections read, found in one walk over its fields. A text
// field is compared as the trace holds it (a number never names a token space or register).
struct Fields {
  explicit Fields(const TraceRecord &r) {
    // The first field of a name counts, as TraceRecord::U and S answer.
    for (const auto &f : r.fields) {
      const std::string_view name = f.name;
      const auto u = f.Number();
      const bool text = !u;
      if (name == "value" && !seen_value) {
        seen_value = true;
        if (u) value = *u;
      } else if (name == "guid" && !seen_guid) {
        seen_guid = true;
        if (text) guid = f.Text();
      } else if (name == "register" && !seen_reg) {
        seen_reg = true;
        if (text) reg = f.Text();
      }
    }
  }
  std::optional<uint64_t> value;  // nullopt: absent or not a number
  std::string_view guid, reg;     // empty: absent or not text
  bool seen_value = false, seen_guid = false, seen_reg = false;
};

// The PCD records and the controller's ignored writes come from the trace (kept for the report
// when the trace is off); the flash window's accesses, the controller's cycles and the bus's
// memory writes and dword reads from their own logs, each entry numbered among the records. A
// log entry belongs to the trial running when it was made: the logs are read up to each record
// before the record is.
FlashTrace Gather(Machine &m) {
  FlashTrace out;
  Discovery &d = out.discovery;
  const uint64_t spi_bar = DRIVER_VALUE(m, mSpiBar);
  PcdDatabase &pcd = m.Pcd();
  const std::span<const FlashWindowAccess> window = m.Flash().WindowModel().Accesses();
  const std::span<const SpiCycle> cycles = m.Flash().Spi().Cycles();
  const std::span<const Bus::MemoryAccess> memory = m.Hw().bus.MemoryWritesAndDwordReads();
  size_t next_access = 0, next_cycle = 0, next_memory = 0;
  std::optional<uint64_t> selector;
  auto running = [&] { return !d.trials.empty() && !d.hint_written; };
  // The driver's register programming, by the address it used (whoever decoded it).
  auto memory_access = [&](const Bus::MemoryAccess &a) {
    const uint64_t offset = a.address - spi_bar;  // as the driver adds it, modulo 2^64
    if (offset >= PCH_SPI_REGISTER_BLOCK_SIZE) return;
    if (a.write && kRegAt[offset] != 0) out.written[kRegAt[offset] - 1] = a.value;
    if (a.width != 4) return;
    if (a.write && offset == PCH_SPI_FDOC) selector = a.value;
    if (!a.write && offset == PCH_SPI_FDOD && selector) {
      if (*selector == PCH_SPI_FDOC_FLMAP0) out.flmap0 = a.value;
      if (*selector == PCH_SPI_FDOC_FLCOMP) out.flcomp = a.value;
    }
    if (!a.write && running() && offset == PCH_SPI_FDATA0 && !d.trials.back().fdata0) d.trials.back().fdata0 = a.value;
  };
  auto logs_until = [&](uint64_t seq) {
    const size_t from = next_access;
    while (next_access < window.size() && window[next_access].seq <= seq) ++next_access;
    if (next_access != from && running()) {
      Trial &t = d.trials.back();
      if (t.window.empty()) t.window = window.subspan(from, next_access - from);
      else t.window = {t.window.data(), t.window.size() + (next_access - from)};
    }
    for (; next_cycle < cycles.size() && cycles[next_cycle].seq <= seq; ++next_cycle) {
      if (!running()) continue;
      Trial &t = d.trials.back();
      if (t.cycles++ == 0) t.first_cycle = &cycles[next_cycle];
    }
    for (; next_memory < memory.size() && memory[next_memory].seq <= seq; ++next_memory)
      if (spi_bar != 0) memory_access(memory[next_memory]);
  };
  // The boot names these records to its trace (Boot.cpp): with the trace on it finds them
  // without a pass over every access record.
  m.Ctx().trace.ForEachKeptWhenOff([&](const TraceRecord &r) {
    const std::string_view channel = r.channel, op = r.op;
    if (channel == event::kSpiWriteIgnored.channel && op == event::kSpiWriteIgnored.op) {
      const Fields f(r);
      for (size_t i = 0; i < kRegCount; ++i)
        if (f.reg == kRegs[i].model_name) out.lock[i] = r.S("reason");
      return;
    }
    if (channel != "pcd") return;
    logs_until(r.seq);
    const Fields f(r);
    const bool hint = f.guid == "default" && r.U("token") == PCD_FLASH_DEVICE_TOKEN_HINT;
    const bool device_space = f.guid == "gFlashDeviceTokenSpaceGuid";
    const bool command_space = f.guid == "gFlashCommandTokenSpaceGuid";
    if (hint && op == "Get32" && !d.hint_read) {
      d.ran = true;
      d.hint_read = f.value;
      d.read_status = r.U("status").value_or(0);
    } else if (hint && op == "Set32" && d.ran && !d.hint_written) {
      d.hint_written = f.value;
      d.write_status = r.U("status").value_or(0);
      if (!d.trials.empty() && d.hint_written != 0u && *d.hint_written == d.trials.back().token)
        d.trials.back().identified = true;
    } else if (d.ran && !d.hint_written && device_space && op == "GetSize") {
      Trial &t = d.trials.emplace_back();
      t.token = r.U("token").value_or(0);
      if (auto v = pcd.Find(&gFlashDeviceTokenSpaceGuid, t.token)) {
        t.type = v->bytes.empty() ? 0 : v->bytes[0];
        t.id = Le32(v->bytes, 4);
      }
    } else if (!d.trials.empty() && !d.hint_written && op == "GetPtr") {
      if (device_space) d.trials.back().entry_found = r.U("pointer").value_or(0) != 0;
      if (command_space) {
        d.trials.back().command_asked = true;
        d.trials.back().command_found = r.U("pointer").value_or(0) != 0;
      }
    }
  });
  logs_until(UINT64_MAX);
  return out;
}

std::string_view TrialText(Report &r, const Trial &t) {
  if (!t.entry_found) return "no entry value: passed over";
  const uint64_t type = t.type;
  const uint32_t id = t.id;
  fmt::memory_buffer text;
  Append(text, TypeName(type), " (type ", type, "), DeviceId ", Hex(id, 8));
  const std::string_view head(text.data(), text.size());
  if (type > FLASH_DEVICE_TYPE_MAX) return r.Join(head, ": passed over before its command table was read");
  if (!t.command_found) return r.Join(head, ": no command table value: passed over");
  switch (type) {
    case FLASH_DEVICE_TYPE_JEDEC:
    case FLASH_DEVICE_TYPE_FWH: {
      Append(text, "; window ");
      std::optional<uint64_t> read;
      for (const auto &a : t.window) {
        Append(text, &a == t.window.data() ? "" : ", ", a.write ? "W" : "R", ' ', Hex(a.value), '@', Hex(a.address));
        if (!a.write && !read) read = a.value;
      }
      if (t.window.empty()) Append(text, "untouched");
      if (read) Append(text, "; ID read ", Hex(*read), ", compared with ", Hex(id & 0xFFFF));
      break;
    }
    case FLASH_DEVICE_TYPE_PARALLEL: Append(text, "; no identification routine for the type, the flash untouched"); break;
    case FLASH_DEVICE_TYPE_SPI: {
      if (id == FLASH_DEVICE_ID_FROM_DESCRIPTOR) {
        Append(text, "; size from the descriptor, no ID check");
      } else if (!t.fdata0) {
        Append(text, "; no JEDEC ID read (the table reads no ID bytes)");
      } else {
        const SpiCycle *first = t.first_cycle;
        if (first != nullptr && first->menu_entry == 0) {
          Append(text, "; ID cycle ", HexBytes(first->data));
          if (first->data.empty()) Append(text, '-');
          Append(text, " (", first->result, "), FDATA0 ", Hex(*t.fdata0, 8));
          // An atomic cycle polls the part's status until it is ready: more than one poll means
          // the part was busy (and ignored the cycle's commands).
          if (first->atomic && first->polls > 1) Append(text, " (the part was busy: ", first->polls, " status polls)");
        } else {
          Append(text, "; the ID cycle did not start (controller busy), FDATA0 ", Hex(*t.fdata0, 8));
        }
      }
      Append(text, "; ", t.cycles, " SPI cycle", t.cycles == 1 ? "" : "s");
      break;
    }
  }
  return r.Join(std::string_view(text.data(), text.size()), t.identified ? ": identified" : ": not identified");
}

void DiscoverySection(Machine &m, const Discovery &d, Report &r) {
  r.Begin("Flash discovery");
  if (!d.ran) {
    r.Text("discovery did not run");
    r.Fact("flash.discovery", "not run");
    return;
  }
  r.Fact("flash.discovery", "ran");
  auto failed = [](uint64_t status) {
    return status == 0 ? std::string() : fmt::format(FMT_COMPILE(" ({})"), StatusName(static_cast<EFI_STATUS>(status)));
  };
  const std::string_view hint_name = TokenName(r, PCD_FLASH_DEVICE_TOKEN_HINT);
  if (d.hint_read) {
    r.Row(r.Join("Hint at load, ", hint_name), r.Join(*d.hint_read, failed(d.read_status)));
  } else {
    r.Row(r.Join("Hint at load, ", hint_name), "not read");
  }
  r.Fact("flash.hint_at_load", d.hint_read.value_or(0));
  if (d.trials.empty()) r.Row("Candidates tried", "none (the token space is empty)");
  const Trial *winner = nullptr;
  std::string_view winner_name;
  for (size_t i = 0; i < d.trials.size(); ++i) {
    const Trial &t = d.trials[i];
    const std::string_view name = TokenName(r, t.token);
    r.Row(r.Join("Trial ", i + 1, ": ", name), TrialText(r, t));
    if (t.identified) {
      winner = &t;
      winner_name = name;
    }
    r.Fact(r.Join("flash.trial", i + 1, ".token"), t.token);
    r.Fact(r.Join("flash.trial", i + 1, ".result"),
           t.identified ? "identified" : (!t.entry_found || !t.command_found) ? "passed over" : "not identified");
  }
  if (d.trials.empty()) {
    r.Fact("flash.trials", "none");
  } else {
    fmt::memory_buffer tokens;
    for (const auto &t : d.trials) Append(tokens, tokens.size() == 0 ? "" : ",", t.token);
    r.Fact("flash.trials", std::string_view(tokens.data(), tokens.size()));
  }
  r.Fact("flash.trial_count", d.trials.size());
  if (winner) {
    r.Row("Identified", winner_name);
    r.Fact("flash.identified_token", winner->token);
  } else {
    r.Row("Identified", "none");
    r.Fact("flash.identified_token", "none");
  }
  const auto hint_now = m.Pcd().Value(nullptr, PCD_FLASH_DEVICE_TOKEN_HINT);
  const std::string_view written_label = r.Join("Hint written, ", hint_name);
  if (d.hint_written) {
    r.Row(written_label, r.Join(*d.hint_written, failed(d.write_status)));
    r.Fact("flash.hint_written", *d.hint_written);
  } else {
    r.Row(written_label, "not written");
    r.Fact("flash.hint_written", "none");
  }
  if (hint_now) r.Fact("flash.hint", *hint_now);
  else r.Fact("flash.hint", "absent");

  const FLASH_DEVICE *current = DRIVER_VALUE(m, mCurrentFlashDevice);
  if (current == nullptr) {
    r.Row("Current flash device", "NULL (no candidate was bound)");
    r.Fact("flash.current_device", "null");
    return;
  }
  const FLASH_DEVICE &dev = *current;
  r.Fact("flash.current_device",
         reinterpret_cast<uint64_t>(current) == DRIVER_ADDRESS(m, mFlashDevice) ? "mFlashDevice" : "other");
  r.Row("Current flash device", r.Join(TypeName(dev.DeviceType), " (type ", dev.DeviceType, "), DeviceId ", Hex(dev.DeviceId, 8),
                                       ", SizeCode ", Hex(dev.SizeCode), ", ", dev.BlockCount, " blocks of ", dev.BlockSize,
                                       " x 256 bytes"));
  r.Fact("flash.device.type", dev.DeviceType);
  r.Fact("flash.device.id", Hex(dev.DeviceId));
  r.Fact("flash.device.size_code", Hex(dev.SizeCode));
  r.Fact("flash.device.block_size", dev.BlockSize);
  r.Fact("flash.device.block_count", dev.BlockCount);
  const uint64_t table = reinterpret_cast<uint64_t>(dev.CommandTable);
  if (table == DRIVER_ADDRESS(m, mSpiCommandTable)) {
    const SPI_COMMAND_TABLE &t = *reinterpret_cast<const SPI_COMMAND_TABLE *>(table);
    r.Row("SPI command table", r.Join("OPMENU ", Hex(t.OpMenuLow, 8), ' ', Hex(t.OpMenuHigh, 8), ", OPTYPE ", Hex(t.OpType), ", PREOP ",
                                      Hex(t.PrefixOpcodes), ", Flags ", Hex(t.Flags), ", Size ", Hex(t.Size), ", erase block ",
                                      Hex(t.EraseBlockSize)));
    r.Fact("flash.device.size", Hex(t.Size));
  } else if (table == DRIVER_ADDRESS(m, mParallelCommandTable)) {
    const PARALLEL_COMMAND_TABLE &t = *reinterpret_cast<const PARALLEL_COMMAND_TABLE *>(table);
    r.Row("Parallel command table", r.Join("ID at ", Hex(t.IdAddress), ", commands at ", Hex(t.CommandAddress1), " and ",
                                           Hex(t.CommandAddress2)));
  }
}

constexpr uint64_t kPsPerMs = 1'000'000'000;

void SpiSection(Machine &m, const FlashTrace &trace, const std::vector<SpiFlashChip *> &chips, Report &r) {
  FlashHardware &flash = m.Flash();
  SpiController &spi = flash.Spi();
  r.Begin("SPI controller");
  const Window bar = flash.SpiBar();
  const uint64_t spi_bar = DRIVER_VALUE(m, mSpiBar), flash_base = DRIVER_VALUE(m, mFlashBase);
  if (bar.size) r.Row("SPI BAR", r.Join("mSpiBar ", Hex(spi_bar), "; the controller decodes at ", Hex(bar.base)));
  else r.Row("SPI BAR", r.Join("mSpiBar ", Hex(spi_bar), "; the controller decodes at nowhere (RCBA disabled)"));
  r.Fact("spi.bar", Hex(spi_bar));
  r.Row("Flash window base", r.Join("mFlashBase ", Hex(flash_base)));
  r.Fact("spi.flash_base", Hex(flash_base));

  for (size_t i = 0; i < kRegCount; ++i) {
    const Reg &reg = kRegs[i];
    const std::optional<uint64_t> &written = trace.written[i];
    const std::string &lock = trace.lock[i];
    const uint64_t now = bar.size ? spi.Peek(reg.offset, reg.width) : 0;
    if (!written)
      r.Row(reg.name, r.Join("not programmed, holds ", Hex(now)));
    else if (!lock.empty())
      r.Row(reg.name, r.Join("programmed ", Hex(*written), ", ignored (", lock, " set): holds ", Hex(now),
                             ", what earlier firmware locked"));
    else if (now != *written)
      r.Row(reg.name, r.Join("programmed ", Hex(*written), ", holds ", Hex(now), " (the bits the register keeps)"));
    else
      r.Row(reg.name, r.Join("programmed ", Hex(*written), ", reads ", Hex(now)));
    if (written) r.Fact(reg.fact, Hex(*written));
    else r.Fact(reg.fact, "none");
    r.Fact(reg.fact_register, Hex(now));
    r.Fact(reg.fact_ignored, lock.empty() ? std::string_view("no") : lock);
  }
  if (bar.size) {
    const uint64_t ssfs = spi.Peek(PCH_SPI_SSFS, 1);
    r.Row("HSFS / SSFS / SSFC", r.Join(Hex(spi.Peek(PCH_SPI_HSFS, 2)), " / ", Hex(ssfs), " / ", Hex(spi.Peek(PCH_SPI_SSFC, 3))));
    r.Fact("spi.ssfs", Hex(ssfs));
  }
  const uint8_t bios_cntl = m.Hw().lpc.BiosCntl();
  r.Row("BIOS_CNTL", r.Join(Hex(bios_cntl), " at the end (board ", Hex(m.Board().hardware.lpc.bios_cntl), "), SRC ",
                            static_cast<unsigned>((bios_cntl >> 2) & 3)));
  r.Fact("spi.bios_cntl", Hex(bios_cntl));

  size_t errors = 0, denied = 0;
  size_t per_chip_few[4] = {};
  std::vector<size_t> per_chip_many;
  std::span<size_t> per_chip(per_chip_few, chips.size() <= std::size(per_chip_few) ? chips.size() : 0);
  if (chips.size() > std::size(per_chip_few)) {
    per_chip_many.assign(chips.size(), 0);
    per_chip = per_chip_many;
  }
  const std::span<const SpiCycle> cycles = spi.Cycles();
  for (const auto &c : cycles) {
    if (c.result != "done") ++errors;
    if (c.reason.starts_with("FRAP")) ++denied;
    if (c.chip >= 0 && static_cast<size_t>(c.chip) < per_chip.size()) ++per_chip[static_cast<size_t>(c.chip)];
  }
  fmt::memory_buffer cycles_text;
  Append(cycles_text, cycles.size(), " (", errors, " not done, ", denied, " denied by the region permissions)");
  for (size_t i = 0; i < per_chip.size(); ++i) Append(cycles_text, "; component ", i + 1, ": ", per_chip[i]);
  r.Row("Software-sequenced cycles", std::string_view(cycles_text.data(), cycles_text.size()));
  r.Fact("spi.cycles", cycles.size());
  r.Fact("spi.cycle_errors", errors);
  r.Fact("spi.cycles_denied", denied);
  for (size_t i = 0; i < per_chip.size(); ++i) r.Fact(r.Join("spi.cycles.component", i + 1), per_chip[i]);
  if (bar.size) {
    const uint64_t frap = spi.Peek(PCH_SPI_FRAP, 4);
    // "0,1,3" of the set bits, or "none".
    auto regions = [](uint64_t bits, char (&text)[16]) {
      size_t n = 0;
      for (int i = 0; i < 8; ++i)
        if (bits & (1u << i)) {
          if (n != 0) text[n++] = ',';
          text[n++] = static_cast<char>('0' + i);
        }
      return n == 0 ? std::string_view("none") : std::string_view(text, n);
    };
    char read_text[16], write_text[16];
    r.Row("Region access (FRAP)", r.Join(Hex(frap, 8), ": the host reads regions ",
                                         regions((frap & PCH_SPI_FRAP_BRRA_MASK) >> PCH_SPI_FRAP_BRRA_SHIFT, read_text),
                                         ", writes regions ",
                                         regions((frap & PCH_SPI_FRAP_BRWA_MASK) >> PCH_SPI_FRAP_BRWA_SHIFT, write_text)));
    r.Fact("spi.frap", Hex(frap));
  }
  // The parts as the boot leaves them: a write-enable latch left set shows here (and as a warning).
  for (size_t i = 0; i < chips.size(); ++i) {
    const uint64_t now = m.Ctx().clock.Now();
    const uint8_t status = chips[i]->Status(now);
    fmt::memory_buffer text;
    Append(text, "status ", Hex(status));
    if (status & SPI_STATUS_WIP) Append(text, ", busy until ", Fixed3(chips[i]->BusyUntil(), kPsPerMs), " ms");
    if (status & SPI_STATUS_WEL) Append(text, ", write-enable latch set");
    if (!(status & (SPI_STATUS_WIP | SPI_STATUS_WEL))) Append(text, ", idle");
    if (const uint64_t reset_busy = chips[i]->Config().busy_at_reset_ps)
      Append(text, " (busy from reset until ", Fixed3(reset_busy, kPsPerMs), " ms)");
    r.Row(r.Join("SPI part ", i + 1, " at the end"), std::string_view(text.data(), text.size()));
    r.Fact(r.Join("spi.part", i + 1, ".status"), Hex(status));
  }

  const EFI_EVENT exit_event = DRIVER_VALUE(m, mSpiExitBootServicesEvent);
  const BOOLEAN exit_seen = DRIVER_VALUE(m, mSpiExitBootServicesSeen);
  const EFI_SMM_SYSTEM_TABLE2 *smst = DRIVER_VALUE(m, gSmst);
  const VOID *smm_interface = DRIVER_VALUE(m, mSpiSmmInterface);
  r.Row("Exit boot services", r.Join("event ", exit_event ? "created" : "none", ", seen ", exit_seen ? "yes" : "no"));
  r.Fact("spi.exit_boot_services_event", exit_event ? "created" : "none");
  r.Fact("spi.exit_boot_services_seen", exit_seen ? "true" : "false");
  char smst_text[2 + 16], interface_text[2 + 16];
  auto pointer = [](const void *p, char (&text)[2 + 16]) {
    if (p == nullptr) return std::string_view("NULL");
    return Hex(reinterpret_cast<uintptr_t>(p)).Text(text);
  };
  r.Row("SMM", r.Join("gSmst ", pointer(smst, smst_text), ", SPI SMM interface ", pointer(smm_interface, interface_text)));
  r.Fact("spi.smst", smst ? "set" : "null");
  r.Fact("spi.smm_interface", smm_interface ? "located" : "null");

  // The pages that cover the registers, as the driver marks them.
  const uint64_t range = PCH_SPI_RUNTIME_RANGE_BASE(mRcbaBase), range_end = PCH_SPI_RUNTIME_RANGE_END(mRcbaBase);
  if (auto gcd = m.DxeServices().DescriptorAt(range)) {
    const bool whole = gcd->BaseAddress <= range && gcd->BaseAddress + gcd->Length >= range_end;
    MemoryAttributesTextBuffer attributes_text;
    const std::string_view attributes = r.Join(MemoryAttributesText(gcd->Attributes, attributes_text));
    r.Row("Register range", r.Join(Hex(range), '-', Hex(range_end - 1), " (the pages of the registers at ",
                                   Hex(uint64_t{mRcbaBase} + PCH_SPI_BAR_OFFSET_FROM_RCBA), "): attributes ", attributes,
                                   whole ? "" : " (the map splits it)"));
    r.Fact("spi.range_attributes", attributes);
  }

  // Post codes of SPI initialisation: port 0x80 and CMOS 0x6F.
  size_t posts = 0;
  for (const auto &w : m.Hw().post_codes.Writes())
    if (w.port == PostCodePorts::kPort && (w.value & 0xFF) == PCH_SPI_INIT_POST_CODE) ++posts;
  r.Row("Post codes 0x41", r.Join(posts, " at port 0x80; CMOS 0x6F holds ", Hex(m.Hw().cmos.Byte(CMOS_POST_CODE_INDEX))));
  r.Fact("spi.post_codes", posts);
}

// What the flash hardware is: the PCH, the parts, the descriptor as it really is, the window.
void HardwareFacts(FlashHardware &flash, std::string_view pch, const std::vector<SpiFlashChip *> &chips, Report &r) {
  r.Fact("flash.pch", pch);
  r.Fact("flash.spi.parts", chips.size());
  for (size_t i = 0; i < chips.size(); ++i) {
    // A JEDEC ID is written as its bytes ("207117"), not as a number.
    r.TextFact(r.Join("flash.spi.part", i + 1, ".jedec_id"), r.Join(HexBytes(chips[i]->Config().jedec_id)));
    r.Fact(r.Join("flash.spi.part", i + 1, ".size"), Hex(chips[i]->Size()));
  }
  const DescriptorInfo &d = flash.Descriptor();
  r.Fact("flash.descriptor.valid", d.valid ? "true" : "false");
  if (d.valid) {
    r.Fact("flash.descriptor.signature_offset", Hex(d.signature_offset));
    r.Fact("flash.descriptor.components", d.components);
    r.Fact("flash.descriptor.flcomp", Hex(d.flcomp));
    for (unsigned c = 0; c < 2; ++c) {
      r.Fact(r.Join("flash.descriptor.density", c + 1), Hex(d.density_bytes[c]));
      r.Fact(r.Join("flash.descriptor.density", c + 1, "_code"), d.density_code[c]);
    }
    r.Fact("flash.descriptor.freg0", Hex(d.regions[0].raw));
  }
  r.Fact("flash.descriptor.flumap1", Hex(d.flumap1));
  r.Fact("flash.descriptor.vscc_entries", d.vscc.size());
  r.Fact("flash.spi.cycles", flash.Spi().Cycles().size());
  FlashWindow &window = flash.WindowModel();
  if (const auto mapped = window.Mapped()) {
    r.Fact("flash.window.maps", window.MapsBiosRegion() ? "bios region" : "whole flash");
    r.Fact("flash.window.linear_base", Hex(mapped->first));
    r.Fact("flash.window.linear_limit", Hex(mapped->second));
  } else {
    r.Fact("flash.window.maps", "nothing");
  }
  if (ParallelFlash *parallel = flash.Parallel()) {
    r.Fact("flash.parallel.kind", ParallelFlashKindName(parallel->Config().kind));
    r.Fact("flash.parallel.mode", ParallelFlash::ModeName(parallel->CurrentMode()));
  }
}

void DescriptorSection(Machine &m, const FlashTrace &trace, const std::vector<SpiFlashChip *> &chips, Report &r) {
  FlashHardware &flash = m.Flash();
  r.Begin("Flash descriptor");
  const std::string pch = flash.Config().pch.Name();
  HardwareFacts(flash, pch, chips, r);
  const DescriptorInfo &d = flash.Descriptor();
  r.Row("PCH", pch);
  if (!d.valid) {
    r.Row("Descriptor", "not valid (no signature where this PCH looks)");
  } else {
    r.Row("Descriptor", r.Join("valid, signature at ", Hex(d.signature_offset), "; ", d.components, " component",
                               d.components == 1 ? "" : "s", "; FLCOMP ", Hex(d.flcomp, 8)));
    if (d.components >= 2)
      r.Row("True densities", r.Join("component 1 ", Hex(d.density_bytes[0]), " bytes, component 2 ", Hex(d.density_bytes[1]), " bytes"));
    else
      r.Row("True densities", r.Join("component 1 ", Hex(d.density_bytes[0]), " bytes"));
    fmt::memory_buffer table;
    for (const auto &e : d.vscc) Append(table, table.size() == 0 ? "" : ", ", Hex(e.jedec_id, 8), " -> ", Hex(e.vscc, 8));
    r.Row("VSCC table", table.size() == 0 ? std::string_view("empty") : std::string_view(table.data(), table.size()));
  }
  // What the processor sees of the flash at the top of 4 GiB.
  FlashWindow &window = flash.WindowModel();
  if (const auto mapped = window.Mapped()) {
    // The window may be smaller than what is mapped: it shows the top of it.
    const uint64_t length = std::min(mapped->second - mapped->first + 1, window.Where().size);
    r.Row("Flash window", r.Join(Hex(kFourGiB - length), "-0xFFFFFFFF shows flash ", Hex(mapped->second + 1 - length), '-',
                                 Hex(mapped->second), " (", window.MapsBiosRegion() ? "the BIOS region" : "the whole flash", ')',
                                 window.MapsBiosRegion() ? "; below it reads 0xFF" : ""));
  }
  // The driver's reading through FDOC/FDOD.
  if (const auto &flmap0 = trace.flmap0) {
    const unsigned count = static_cast<unsigned>((*flmap0 & PCH_SPI_FLMAP0_NC_MASK) >> PCH_SPI_FLMAP0_NC_SHIFT) + 1;
    r.Row("Driver read FLMAP0", r.Join(Hex(*flmap0, 8), ": ", count, " component", count == 1 ? "" : "s"));
    r.Fact("spi.driver.components", count);
  } else {
    r.Row("Driver read FLMAP0", "not read (descriptor not valid, or no SPI part identified)");
    r.Fact("spi.driver.components", "none");
  }
  if (const auto &flcomp = trace.flcomp) {
    const uint32_t code = static_cast<uint32_t>(*flcomp) & PCH_SPI_FLCOMP_DENSITY_MASK;
    const uint32_t size = code > 5 ? 0 : 0x80000u << code;
    if (size)
      r.Row("Driver read FLCOMP", r.Join(Hex(*flcomp, 8), ": density code ", code, " (bits 2:0), ", Hex(size), " bytes"));
    else
      r.Row("Driver read FLCOMP", r.Join(Hex(*flcomp, 8), ": density code ", code, " (bits 2:0), no size"));
    r.Fact("spi.driver.density1", Hex(size));
  } else {
    r.Fact("spi.driver.density1", "none");
  }
}

}  // namespace

void FlashReportSections(Machine &m, Report &r) {
  const FlashTrace trace = Gather(m);
  const std::vector<SpiFlashChip *> chips = m.Flash().SpiChips();
  DiscoverySection(m, trace.discovery, r);
  SpiSection(m, trace, chips, r);
  DescriptorSection(m, trace, chips, r);
}

}  // namespace sim::dxesim
