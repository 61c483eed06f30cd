// Port 0x80, the post-code latch a diagnostic card shows, and port 0x81 beside it (the DMA page
// register that a 16-bit write to 0x80 also reaches). Every write is kept in order for the
// report and the tests.
#pragma once
#include <cstdint>
#include <vector>

#include "Hardware/Bus.h"

namespace sim {

class PostCodePorts {
 public:
  static constexpr uint16_t kPort = 0x80;

  struct Write {
    uint64_t time_ps;
    uint16_t port;
    unsigned width;  // bytes
    uint32_t value;
  };

  PostCodePorts(Context &ctx, Bus &bus);
  PostCodePorts(const PostCodePorts &) = delete;
  PostCodePorts &operator=(const PostCodePorts &) = delete;

  const std::vector<Write> &Writes() const { return writes_; }
  uint8_t Latch80() const { return latch_[0]; }
  uint8_t Latch81() const { return latch_[1]; }

 private:
  class Target : public BusTarget {
   public:
    explicit Target(PostCodePorts &ports) : ports_(ports) {}
    bool Read(uint64_t offset, unsigned width, uint64_t &value) override;
    bool Write(uint64_t offset, unsigned width, uint64_t value) override;

   private:
    PostCodePorts &ports_;
  };

  Context &ctx_;
  Target target_;
  uint8_t latch_[2] = {0, 0};
  std::vector<Write> writes_;
};

}  // namespace sim
