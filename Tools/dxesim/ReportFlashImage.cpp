// Report section "Flash image": for a boot of a flash dump (--flash-image), what was taken from
// the dump's descriptor, which part was fitted and why, and what was assumed.
#include "Board/Machine.h"
#include "Board/Report.h"

namespace sim::dxesim {

void FlashImageSection(Machine &m, Report &r) {
  const auto &flash = m.Board().flash.spi_flash;
  if (!flash || flash->dump_notes.empty()) return;
  r.Begin("Flash image");
  for (const auto &[label, text] : flash->dump_notes) r.Row(label, text);
  r.TextFact("flash.image.file", flash->image_file);
}

}  // namespace sim::dxesim
