/*
 * Plays a parallel flash part one byte cycle at a time: writes step a command state machine, and
 * the state it reaches decides whether a read answers from the contents or with the ID. The
 * contents are filled once at construction; no write cycle alters them, since program and erase
 * commands are only reported. The two kinds share the modes and Enter, but the FWH kind uses just
 * Array and Id, while JEDEC must pass both unlock modes in order.
 */
#include "Hardware/ParallelFlash.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

const char *ParallelFlashKindName(ParallelFlashKind kind) {
  return kind == ParallelFlashKind::Jedec ? "jedec" : "fwh";
}

const char *ParallelFlash::ModeName(Mode mode) {
  switch (mode) {
    case Mode::Array: return "array";
    case Mode::Unlock1: return "unlock1";
    case Mode::Unlock2: return "unlock2";
    case Mode::Id: return "id";
  }
  return "?";
}

ParallelFlash::ParallelFlash(Context &ctx, ParallelFlashConfig config) : ctx_(ctx), config_(std::move(config)) {
  // ReadByte takes offsets modulo the size, so a zero size would divide by zero there.
  if (config_.size == 0) throw std::invalid_argument("a parallel flash part needs a size");
  if (config_.image.size() > config_.size)
    throw std::invalid_argument(fmt::format("flash image of {} bytes is larger than the part ({} bytes)",
                                            config_.image.size(), config_.size));
  array_ = FlashArray(config_.size);
  array_.Write(0, config_.image);
  // The bytes now live in array_, so Config().image reads empty from here on, whatever the caller
  // passed.
  config_.image.clear();
}

uint8_t ParallelFlash::ReadByte(uint64_t offset) const {
  if (mode_ == Mode::Id) {
    // With id 0xB5BF at offset 0, offset 0 answers BF, offset 1 answers B5 and offset 2 answers
    // FF. The address mask applies, so with 0x7FFF offset 0x8000 answers BF too.
    const bool low = At(offset, config_.id_offset);
    if (!low && !At(offset, config_.id_offset + 1)) return 0xFF;
    const auto id = static_cast<uint8_t>(low ? config_.id : config_.id >> 8);
    // An ID byte that reads wrong, as a marginal bus gives.
    return ctx_.faults.ShouldFail(FaultPoint("parallelflash.IdByte")) ? static_cast<uint8_t>(~id) : id;
  }
  // Offsets past the end wrap: in a 1 MiB part 0x100005 reads byte 5.
  return array_[offset % config_.size];
}

void ParallelFlash::Enter(Mode mode, const char *why) {
  // Re-entering the current mode leaves no trace record. The record below must precede the
  // assignment, because its "from" is the old mode_.
  if (mode == mode_) return;
  ctx_.trace.Record(event::kFlashMode,
                    {{"part", std::string(ParallelFlashKindName(config_.kind))}, {"from", std::string(ModeName(mode_))},
                     {"to", std::string(ModeName(mode))}, {"why", std::string(why)}});
  mode_ = mode;
}

namespace {

// The firmware hub's program, erase, status and suspend commands: real work the model does not
// carry out. Every other byte is no command of the part.
bool IsFwhWriteCommand(uint8_t value) {
  switch (value) {
    case 0x10: case 0x40:  // program
    case 0x20: case 0xD0:  // block erase and its confirm (also resume)
    case 0x50: case 0x70:  // clear and read status
    case 0xB0:             // suspend
      return true;
    default:
      return false;
  }
}

}  // namespace

// Leaves mode_ alone: the JEDEC path returns to Array itself, the FWH path stays where it was.
void ParallelFlash::Unmodelled(uint8_t command, uint64_t offset) {
  ctx_.Diagnose("flash-command-unmodelled",
                fmt::format("{} part: command 0x{:02X} at offset 0x{:X} (program, erase, status) is not modelled",
                            ParallelFlashKindName(config_.kind), command, offset));
}

void ParallelFlash::WriteByte(uint64_t offset, uint8_t value) {
  // FWH commands take a single cycle, so the byte is judged without looking at the current mode.
  if (config_.kind == ParallelFlashKind::Fwh) {
    if (value == 0xFF) {
      Enter(Mode::Array, "read array (FF)");
    } else if (value == 0x90 && At(offset, config_.id_offset)) {
      Enter(Mode::Id, "read identifier (90)");
    } else if (value == 0x90) {
      ctx_.trace.Record(event::kFlashIgnored, {{"part", std::string("fwh")}, {"offset", offset}, {"value", uint64_t{value}},
                                             {"reason", std::string("90 away from the ID address")}});
    } else if (IsFwhWriteCommand(value)) {
      Unmodelled(value, offset);
    } else {
      // Not in the part's command set (a JEDEC unlock byte, say): the part ignores it.
      ctx_.trace.Record(event::kFlashIgnored, {{"part", std::string("fwh")}, {"offset", offset}, {"value", uint64_t{value}},
                                             {"reason", std::string("not a command")}});
    }
    return;
  }

  switch (mode_) {
    case Mode::Array:
      // With the default offsets the full entry is AA at 0x5555, 55 at 0x2AAA, 90 at 0x5555. Under
      // the mask 0xD555 also counts as 0x5555.
      if (value == 0xAA && At(offset, config_.command_offset1)) {
        Enter(Mode::Unlock1, "unlock cycle 1 (AA)");
      } else if (value != 0xF0) {
        ctx_.trace.Record(event::kFlashIgnored, {{"part", std::string("jedec")}, {"offset", offset}, {"value", uint64_t{value}},
                                               {"reason", std::string("not a command")}});
      }
      return;
    case Mode::Unlock1:
      // A wrong cycle is consumed by the fallback: a second AA here ends in Array, not in Unlock1.
      if (value == 0x55 && At(offset, config_.command_offset2))
        Enter(Mode::Unlock2, "unlock cycle 2 (55)");
      else
        Enter(Mode::Array, "broken unlock sequence");
      return;
    case Mode::Unlock2:
      if (value == 0x90 && At(offset, config_.command_offset1)) {
        Enter(Mode::Id, "software ID entry (90)");
      } else if ((value == 0xA0 || value == 0x80) && At(offset, config_.command_offset1)) {
        Unmodelled(value, offset);
        Enter(Mode::Array, "unmodelled command");
      } else {
        Enter(Mode::Array, value == 0xF0 ? "reset (F0)" : "broken unlock sequence");
      }
      return;
    case Mode::Id:
      // Only F0 leaves ID mode; an AA is recorded as ignored and starts no unlock.
      if (value == 0xF0)
        Enter(Mode::Array, "reset (F0)");
      else
        ctx_.trace.Record(event::kFlashIgnored, {{"part", std::string("jedec")}, {"offset", offset}, {"value", uint64_t{value}},
                                               {"reason", std::string("ID mode waits for F0")}});
      return;
  }
}

}  // namespace sim
