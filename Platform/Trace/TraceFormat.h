// How trace fields are written out (JSON Lines, the timeline, the text form). Records keep raw
// values; the kind of a numeric field follows from its name, so the writers alone turn values
// into text:
//   - status fields ("status", "ReturnStatus", any name ending in "status"/"Status"): the
//     EFI_STATUS name ("EFI_NOT_FOUND"), or hex when the value has none;
//   - wide fields, which can exceed 2^53 (addresses, pointers, buffers, 64-bit values and
//     attributes, deltas, lengths; see kWideFields in TraceFormat.cpp): a hex string in JSON,
//     since trace viewers read numbers as doubles; any other value above 2^53 as well;
//   - decimal fields ("line", "repeat", "count"...): decimal in the text form;
//   - every other number: a JSON number, hex in the text form.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Trace/Trace.h"

namespace sim {

enum class TraceFieldKind { Number, Status, Wide, Decimal };

TraceFieldKind TraceFieldKindOf(std::string_view name);
// The field's value as JSON.
nlohmann::json TraceFieldJson(const TraceField &field);
// The field's value as text ("EFI_SUCCESS", "0xFED1F804", "12").
std::string TraceFieldText(const TraceField &field);

}  // namespace sim
