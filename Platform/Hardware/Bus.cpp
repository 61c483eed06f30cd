#include "Hardware/Bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace sim {

namespace {

// An access's event by width: index 0..3 for 1, 2, 4 and 8 bytes (std::countr_zero of the width).
constexpr FlaggedEvent kPortWrites[] = {Flagged(event::kOut8), Flagged(event::kOut16), Flagged(event::kOut32)};

[[noreturn]] __attribute__((noinline)) void BadWidth(const char *what) { throw std::logic_error(what); }

// An access's event, from its table by width.
FlaggedEvent PortEvent(const FlaggedEvent (&events)[3], unsigned width) {
  if (width == 0 || width > 4 || (width & (width - 1)) != 0) BadWidth("port access width must be 1, 2 or 4 bytes");
  return events[std::countr_zero(width)];
}

}  // namespace

Bus::Bus(Context &ctx, const TimingTable &timing) : ctx_(ctx), timing_(timing) {}

Bus::WindowFn Bus::Fixed(uint64_t base, uint64_t size) {
  return [base, size] { return Window{base, size}; };
}

void Bus::ClaimPorts(std::string name, WindowFn where, BusTarget &target, AccessCost cost) {
  ports_.push_back({std::move(name), std::move(where), &target, cost});
  ports_.back().decode = TraceKeptText::Of(ports_.back().name);
  last_port_ = {};
}

void Bus::ClaimMemory(std::string name, WindowFn where, BusTarget &target, AccessCost cost) {
  memory_.push_back({std::move(name), std::move(where), &target, cost});
  memory_.back().decode = TraceKeptText::Of(memory_.back().name);
  last_memory_ = {};
}

// Asks the windows directly and touches neither the cached decode nor the conflict list, which is
// what lets the const name lookups use it.
const Bus::Claim *Bus::Find(const std::vector<Claim> &claims, uint64_t address) const {
  for (const auto &c : claims)
    if (c.where().Contains(address)) return &c;
  return nullptr;
}

// The first claim in claim order wins. Two different devices decoding the same address is a
// misprogrammed platform (say, RCBA moved into the configuration window): reported once per pair.
// The same address with no window moved since decodes the same, and any conflict there has been
// reported already: Decode asks here only when that does not hold.
void Bus::DecodeAgain(std::vector<Claim> &claims, LastDecode &last, uint64_t address, AccessCost fallback,
                      std::string_view space) {
  // Windows move only with PCI configuration writes: ask each device once per generation.
  if (last.windows_generation != window_generation_) {
    for (auto &c : claims) c.window = c.where();
    last.windows_generation = window_generation_;
  }
  const Claim *winner = nullptr;
  Window winner_window;
  for (const auto &c : claims) {
    const Window &w = c.window;
    if (!w.Contains(address)) continue;
    if (winner == nullptr) {
      winner = &c;
      winner_window = w;
      continue;
    }
    if (c.target == winner->target) continue;  // one device decoding through two windows
    auto pair = std::make_pair(winner->name, c.name);
    if (std::find(conflicts_seen_.begin(), conflicts_seen_.end(), pair) == conflicts_seen_.end()) {
      conflicts_seen_.push_back(pair);
      ctx_.Diagnose("decode-conflict",
                    fmt::format("{} 0x{:X} is decoded by both {} and {}; {} answers", space,
                                address, winner->name, c.name, winner->name));
    }
  }
  // The decode holds for the winner's whole window when no other window overlaps it.
  bool alone = winner != nullptr;
  for (const auto &c : claims) {
    if (!alone) break;
    const Window &w = c.window;
    if (&c == winner || w.size == 0) continue;
    if (w.base - winner_window.base < winner_window.size || winner_window.base - w.base < w.size) alone = false;
  }
  last.generation = window_generation_;
  last.quiet_port = kNoQuietPort;
  last.address = address;
  last.base = alone ? winner_window.base : address;
  last.size = alone ? winner_window.size : 1;
  last.claim = winner;
  last.window_base = winner != nullptr ? winner_window.base : address;
  last.cost_ps = CostOf(winner, fallback);
}

// An access nobody decodes still takes time: without a claim the fallback cost of the space
// applies.
uint64_t Bus::CostOf(const Claim *claim, AccessCost fallback) const {
  switch (claim != nullptr ? claim->cost : fallback) {
    case AccessCost::PortIo: return timing_.port_io_ps;
    case AccessCost::PciConfig: return timing_.pci_cfg_ps;
    case AccessCost::Mmio: return timing_.mmio_ps;
  }
  return 0;
}

namespace {

// An access record's decode field, referring to the kept name where it lies: copied from there
// into the record in one piece, not put together on the stack first.
std::pair<TraceFieldName, const TraceKeptText &> DecodeField(const TraceKeptText &name) { return {"decode", name}; }

}  // namespace

// The record of an access that is kept: where, the value, and who decoded it ("none" when it
// floated).
void Bus::RecordAccess(FlaggedEvent event, TraceFieldName where_name, uint64_t where, uint64_t value,
                       const Claim *decoder) {
  static constexpr TraceKeptText kNone = "none";
  ctx_.trace.Emplace(event, std::pair{where_name, where}, std::pair{TraceFieldName("value"), value},
                     DecodeField(decoder != nullptr ? decoder->decode : kNone));
}

[[gnu::always_inline]] inline void Bus::Write(Space space, uint64_t address, unsigned width, uint64_t value, FlaggedEvent event) {
  value &= AllOnes(width);
  const LastDecode &d = Decode(*space.claims, *space.last, address, space.cost, space.name);
  const Claim *const claim = d.claim;  // as decoded for this access
  ctx_.clock.Advance(d.cost_ps);
  const bool claimed = claim != nullptr && claim->target->Write(address - d.window_base, width, value);
  if (!ctx_.trace.Wants(event)) {
    ctx_.trace.Skip();
    return;
  }
  RecordAccess(event, space.where, address, value, claimed ? claim : nullptr);
}

uint64_t Bus::PortRead(uint16_t port, unsigned width) {
  const FlaggedEvent event = PortReadEvent(width);
  if (!last_port_.HoldsAt(port)) DecodePortAgain(port);
  const auto [value, answered] = ReadDecoded(last_port_, port, width);
  if (width == 4) TallyDwordRead(port, answered != nullptr);
  if (!ctx_.trace.Wants(event)) {
    ctx_.trace.Skip();
    return value;
  }
  RecordPortRead(event, port, value, answered);
  return value;
}

void Bus::BadPortWidth() { BadWidth("port access width must be 1, 2 or 4 bytes"); }

void Bus::DecodeAgain(Space space, uint64_t address) {
  DecodeAgain(*space.claims, *space.last, address, space.cost, space.name);
}

void Bus::DecodePortAgain(uint16_t port) { DecodeAgain(PortSpace(), port); }

void Bus::RecordPortRead(FlaggedEvent event, uint16_t port, uint64_t value, const Claim *decoder) {
  RecordAccess(event, PortSpace().where, port, value, decoder);
}

// The read was the first record at its time (ReadDwordQuietly asked), and its claim answered.
void Bus::RecordQuietDwordRead(uint16_t port, uint64_t value, uint64_t now) {
  ctx_.trace.EmplaceFirstAt(Flagged(event::kIn32), now, std::pair{PortSpace().where, uint64_t{port}},
                            std::pair{TraceFieldName("value"), value}, DecodeField(last_port_.claim->decode));
}

void Bus::PortWrite(uint16_t port, unsigned width, uint64_t value) {
  Write(PortSpace(), port, width, value, PortEvent(kPortWrites, width));
}

uint64_t Bus::MemoryRead(uint64_t address, unsigned width) { return ReadMemory(address, width); }

void Bus::MemoryWrite(uint64_t address, unsigned width, uint64_t value) { WriteMemory(address, width, value); }

void Bus::GrowMemoryAccesses() {
  memory_accesses_.reserve(std::max<size_t>(128, 2 * memory_accesses_.capacity()));  // a boot makes about 70
}

void Bus::BadMemoryWidth() { BadWidth("memory access width must be 1, 2, 4 or 8 bytes"); }

void Bus::DecodeMemoryAgain(uint64_t address) { DecodeAgain(MemorySpace(), address); }

void Bus::RecordMemoryAccess(FlaggedEvent event, uint64_t address, uint64_t value, const Claim *decoder) {
  RecordAccess(event, MemorySpace().where, address, value, decoder);
}

void Bus::NoteLikely(const void *likely) {
  if (likely_ != nullptr) throw std::logic_error("a bus has one likely device for its quiet dword reads");
  likely_ = likely;
}

void Bus::TallyDwordReadOfAnotherPort(uint16_t port, bool claimed) {
  last_port_.quiet_port = kNoQuietPort;  // its reads are tallied on another entry now
  for (DwordReads &t : dword_reads_) {
    if (t.port != port) continue;
    last_dword_read_ = &t;
    ++t.count;
    t.floated = t.floated || !claimed;
    return;
  }
  last_dword_read_ = &dword_reads_.emplace_back(DwordReads{port, 1, !claimed});
}

std::string Bus::PortDecoder(uint16_t port) const {
  const Claim *c = Find(ports_, port);
  return c != nullptr ? c->name : "none";
}

std::string Bus::MemoryDecoder(uint64_t address) const {
  const Claim *c = Find(memory_, address);
  return c != nullptr ? c->name : "none";
}

}  // namespace sim
