#include "Hardware/Bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

const char *PortOp(bool write, unsigned width) {
  switch (width) {
    case 1: return write ? "Out8" : "In8";
    case 2: return write ? "Out16" : "In16";
    case 4: return write ? "Out32" : "In32";
  }
  throw std::logic_error("port access width must be 1, 2 or 4 bytes");
}

const char *MemoryOp(bool write, unsigned width) {
  switch (width) {
    case 1: return write ? "Write8" : "Read8";
    case 2: return write ? "Write16" : "Read16";
    case 4: return write ? "Write32" : "Read32";
    case 8: return write ? "Write64" : "Read64";
  }
  throw std::logic_error("memory access width must be 1, 2, 4 or 8 bytes");
}

}  // namespace

Bus::Bus(Context &ctx, const TimingTable &timing) : ctx_(ctx), timing_(timing) {}

Bus::WindowFn Bus::Fixed(uint64_t base, uint64_t size) {
  return [base, size] { return Window{base, size}; };
}

void Bus::ClaimPorts(std::string name, WindowFn where, BusTarget &target, AccessCost cost) {
  ports_.push_back({std::move(name), std::move(where), &target, cost});
  last_port_ = {};
}

void Bus::ClaimMemory(std::string name, WindowFn where, BusTarget &target, AccessCost cost) {
  memory_.push_back({std::move(name), std::move(where), &target, cost});
  last_memory_ = {};
}

const Bus::Claim *Bus::Find(const std::vector<Claim> &claims, uint64_t address) const {
  for (const auto &c : claims)
    if (c.where().Contains(address)) return &c;
  return nullptr;
}

// The first claim in claim order wins. Two different devices decoding the same address is a
// misprogrammed platform (say, RCBA moved into the configuration window): reported once per pair.
const Bus::Claim *Bus::Decode(std::vector<Claim> &claims, uint64_t address,
                              std::string_view space, uint64_t &offset) {
  // The same address with no window moved since decodes the same, and any conflict there has
  // been reported already.
  LastDecode &last = &claims == &ports_ ? last_port_ : last_memory_;
  if (last.generation == window_generation_ && last.address == address) {
    offset = last.offset;
    return last.claim;
  }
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
  if (winner != nullptr) offset = address - winner_window.base;
  last = {window_generation_, address, winner, offset, last.windows_generation};
  return winner;
}

uint64_t Bus::CostOf(const Claim *claim, AccessCost fallback) const {
  switch (claim != nullptr ? claim->cost : fallback) {
    case AccessCost::PortIo: return timing_.port_io_ps;
    case AccessCost::PciConfig: return timing_.pci_cfg_ps;
    case AccessCost::Mmio: return timing_.mmio_ps;
  }
  return 0;
}

uint64_t Bus::PortRead(uint16_t port, unsigned width) {
  const char *op = PortOp(false, width);
  uint64_t offset = 0;
  const Claim *claim = Decode(ports_, port, "port", offset);
  ctx_.clock.Advance(CostOf(claim, AccessCost::PortIo));
  uint64_t value = AllOnes(width);
  bool claimed = claim != nullptr && claim->target->Read(offset, width, value);
  if (!claimed) value = AllOnes(width);
  value &= AllOnes(width);
  if (width == 4) TallyDwordRead(port, claimed);
  if (!ctx_.trace.Wants("port", op)) {
    ctx_.trace.Skip();
    return value;
  }
  ctx_.trace.Record("port", op,
                    {{"port", uint64_t{port}}, {"value", value},
                     {"decode", claimed ? claim->name : std::string("none")}});
  return value;
}

void Bus::PortWrite(uint16_t port, unsigned width, uint64_t value) {
  const char *op = PortOp(true, width);
  value &= AllOnes(width);
  uint64_t offset = 0;
  const Claim *claim = Decode(ports_, port, "port", offset);
  ctx_.clock.Advance(CostOf(claim, AccessCost::PortIo));
  bool claimed = claim != nullptr && claim->target->Write(offset, width, value);
  if (!ctx_.trace.Wants("port", op)) {
    ctx_.trace.Skip();
    return;
  }
  ctx_.trace.Record("port", op,
                    {{"port", uint64_t{port}}, {"value", value},
                     {"decode", claimed ? claim->name : std::string("none")}});
}

uint64_t Bus::MemoryRead(uint64_t address, unsigned width) {
  const char *op = MemoryOp(false, width);
  uint64_t offset = 0;
  const Claim *claim = Decode(memory_, address, "address", offset);
  ctx_.clock.Advance(CostOf(claim, AccessCost::Mmio));
  uint64_t value = AllOnes(width);
  bool claimed = claim != nullptr && claim->target->Read(offset, width, value);
  if (!claimed) value = AllOnes(width);
  value &= AllOnes(width);
  if (!ctx_.trace.Wants("mmio", op)) {
    ctx_.trace.Skip();
    return value;
  }
  ctx_.trace.Record("mmio", op,
                    {{"address", address}, {"value", value},
                     {"decode", claimed ? claim->name : std::string("none")}});
  return value;
}

void Bus::MemoryWrite(uint64_t address, unsigned width, uint64_t value) {
  const char *op = MemoryOp(true, width);
  value &= AllOnes(width);
  uint64_t offset = 0;
  const Claim *claim = Decode(memory_, address, "address", offset);
  ctx_.clock.Advance(CostOf(claim, AccessCost::Mmio));
  bool claimed = claim != nullptr && claim->target->Write(offset, width, value);
  ctx_.trace.Record("mmio", op,
                    {{"address", address}, {"value", value},
                     {"decode", claimed ? claim->name : std::string("none")}});
}

void Bus::TallyDwordRead(uint16_t port, bool claimed) {
  for (auto &t : dword_reads_)
    if (t.port == port) {
      ++t.count;
      t.floated = t.floated || !claimed;
      return;
    }
  dword_reads_.push_back({port, 1, !claimed});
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
