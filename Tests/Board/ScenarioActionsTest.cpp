// The generic scenario actions against the boot-services model: what each step does to the
// machine, seen the way a module of the firmware would see it (notifies, event groups, the
// configuration table), and a step that cannot do its work shows as a diagnostic.
#include <gtest/gtest.h>

#include <cstring>

#include "Board/BoardFile.h"
#include "Board/Machine.h"
#include "Firmware/GuidNames.h"
#include "Guids.h"

namespace {

// Each test builds a machine from a few lines of TOML, runs the scenario steps with RunScenario,
// and then checks what the steps left behind. Where a step should signal something, an event is
// registered before the run and its notify counts into a Hits owned by the test. Other effects are
// read back from the handle database, the configuration table, the clock, the trace and the
// diagnostics.
struct Hits {
  int count = 0;
};

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { ++static_cast<Hits *>(Context)->count; }

// The event keeps the address of hits as its notify context, so hits must stay alive for as long
// as the machine may signal the event. The registration covers later installations, so call this
// before RunScenario.
EFI_EVENT ProtocolEvent(sim::Machine &m, const EFI_GUID &guid, Hits &hits, VOID **registration) {
  EFI_BOOT_SERVICES *bs = m.BootServices().Table();
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &hits, &event), EFI_SUCCESS);
  EXPECT_EQ(bs->RegisterProtocolNotify((EFI_GUID *)&guid, event, registration), EFI_SUCCESS);
  return event;
}

// The event joins the group through the GUID given to CreateEventEx, so signalling the group
// reaches it without the caller passing the handle on. As above, hits must outlive the signals.
EFI_EVENT GroupEvent(sim::Machine &m, const EFI_GUID &group, Hits &hits) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(m.BootServices().Table()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &hits, &group,
                                                    &event),
            EFI_SUCCESS);
  return event;
}

sim::BoardConfig Board(const std::string &scenario) { return sim::ReadBoardText(scenario, "scenario.toml"); }

TEST(ScenarioActions, InstallProtocolFiresItsNotifyAndNamedHandlesAreReused) {
  sim::Machine m(Board(R"toml(
[[scenario]]
action = "install-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
[[scenario]]
action = "install-protocol"
guid = "EFI_SMM_READY_TO_LOCK_PROTOCOL"
handle = "locks"
[[scenario]]
action = "install-protocol"
guid = "SPI_SMM_PROTOCOL"
handle = "locks"
interface_size = 24
)toml"));
  Hits hits;
  VOID *registration = nullptr;
  ProtocolEvent(m, gEfiDxeSmmReadyToLockProtocolGuid, hits, &registration);
  m.RunScenario();
  // Three steps install a protocol, but only the first uses this GUID, so one signal is expected.
  EXPECT_EQ(hits.count, 1);
  EXPECT_EQ(m.BootServices().HandlesWith(&gEfiDxeSmmReadyToLockProtocolGuid).size(), 1u);
  // A null result alone could also mean that the handle lacks the protocol, which is why presence
  // is checked separately through HandlesWith and AnyHandleWith.
  EXPECT_EQ(m.BootServices().HandleInterface(m.BootServices().HandlesWith(&gEfiDxeSmmReadyToLockProtocolGuid)[0],
                                             &gEfiDxeSmmReadyToLockProtocolGuid),
            nullptr)
      << "a trigger protocol carries no interface";
  EXPECT_TRUE(m.BootServices().AnyHandleWith(&gEfiDxeSmmReadyToLockProtocolGuid)) << "a NULL interface still counts";

  // The name given in the steps is the key here; at() throws if no step created a handle under it.
  const EFI_HANDLE locks = m.ScenarioHandles().at("locks");
  ASSERT_NE(locks, nullptr);
  // Comparing whole vectors proves both that the two GUIDs share this handle and that no second
  // handle carries either one.
  EXPECT_EQ(m.BootServices().HandlesWith(&gEfiSmmReadyToLockProtocolGuid), std::vector<EFI_HANDLE>{locks});
  EXPECT_EQ(m.BootServices().HandlesWith(&gSpiSmmProtocolGuid), std::vector<EFI_HANDLE>{locks});
  const auto *iface = static_cast<const uint8_t *>(m.BootServices().HandleInterface(locks, &gSpiSmmProtocolGuid));
  ASSERT_NE(iface, nullptr);
  // The OR is zero only if both the first and the last of the 24 bytes are zero.
  EXPECT_EQ(iface[0] | iface[23], 0) << "an opaque interface is zeroed";
  EXPECT_TRUE(m.Ctx().diags.Empty());
}

TEST(ScenarioActions, UninstallFindsTheOneHandleOrFailsVisibly) {
  sim::Machine m(Board(R"toml(
[[scenario]]
action = "install-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
handle = "a"
[[scenario]]
action = "uninstall-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
[[scenario]]
action = "uninstall-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
[[scenario]]
action = "uninstall-protocol"
guid = "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"
handle = "never-made"
)toml"));
  // The first uninstall names no handle, yet must find the one called "a" by its GUID.
  m.RunScenario();
  EXPECT_TRUE(m.BootServices().HandlesWith(&gEfiDxeSmmReadyToLockProtocolGuid).empty());
  EXPECT_FALSE(m.BootServices().AnyHandleWith(&gEfiDxeSmmReadyToLockProtocolGuid)) << "it went with its last handle";
  EXPECT_FALSE(m.BootServices().AnyHandleWith(nullptr));
  // The second uninstall has nothing to remove, the third names a handle no step made.
  EXPECT_EQ(m.Ctx().diags.Count("scenario-step-failed"), 2u);
}

TEST(ScenarioActions, EventGroupAndExitBootServices) {
  sim::Machine m(Board(R"toml(
[[scenario]]
action = "signal-event-group"
guid = "EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE"
[[scenario]]
action = "exit-boot-services"
)toml"));
  // Separate counters keep a double signal of one group from hiding a missing signal of the other.
  Hits vac, ebs;
  GroupEvent(m, gEfiEventVirtualAddressChangeGuid, vac);
  GroupEvent(m, gEfiEventExitBootServicesGuid, ebs);
  m.RunScenario();
  EXPECT_EQ(vac.count, 1);
  EXPECT_EQ(ebs.count, 1);
  EXPECT_TRUE(m.BootServices().BootServicesExited());
}

TEST(ScenarioActions, ConfigurationTableGetsACopyOfTheData) {
  sim::Machine m(Board(R"toml(
[[scenario]]
action = "install-configuration-table"
guid = "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687"
data = "00 5A 62 02 00 00 00 00"
)toml"));
  m.RunScenario();
  const EFI_SYSTEM_TABLE *st = m.BootServices().SystemTable();
  const void *found = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (sim::GuidEquals(st->ConfigurationTable[i].VendorGuid, gTscFrequencyTableGuid))
      found = st->ConfigurationTable[i].VendorTable;
  ASSERT_NE(found, nullptr);
  uint64_t hz = 0;
  // The eight data bytes are read as a little-endian integer: 00 5A 62 02 followed by zeros gives
  // 0x02625A00, or 40,000,000.
  std::memcpy(&hz, found, sizeof hz);
  EXPECT_EQ(hz, 0x02625A00u);
}

TEST(ScenarioActions, AdvanceTimeAndOneSpanPerStep) {
  sim::Machine m(Board(R"toml(
[[scenario]]
action = "advance-time"
us = 3
[[scenario]]
action = "advance-time"
ps = 7
)toml"));
  const uint64_t before = m.Ctx().clock.Now();
  m.RunScenario();
  // The clock counts picoseconds: 3 us is 3,000,000 ps, and the second step adds 7. Taking the
  // difference leaves out any time that passed before the run.
  EXPECT_EQ(m.Ctx().clock.Now() - before, 3'000'007u);
  std::vector<std::string> spans;
  for (const auto &s : m.Ctx().trace.Spans())
    if (s.category == "scenario") spans.push_back(s.name);
  EXPECT_EQ(spans, (std::vector<std::string>{"advance-time", "advance-time"}));
  const auto steps = m.Ctx().trace.Select("scenario");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]->S("us"), "3");
  EXPECT_EQ(steps[1]->U("line"), 5u);
}

// A step's keys are the board's text, which may change or go before the trace does: the field
// names are the trace's own copies, one per distinct name however many boots use it.
TEST(ScenarioActions, AStepsKeysNameItsRecordWhateverBecomesOfTheBoardText) {
  std::string key = "a-key-long-enough-to-live-on-the-heap";
  const sim::TraceFieldName name = sim::TraceFieldName::Keep(key);
  // Overwriting the characters before releasing the storage means a name that merely pointed into
  // key would no longer read back correctly.
  key.assign(key.size(), 'x');
  key.clear();
  key.shrink_to_fit();
  EXPECT_EQ(name.View(), "a-key-long-enough-to-live-on-the-heap");
  // The data pointers are compared, not the text: a second string with equal content must yield
  // the same stored copy.
  EXPECT_EQ(sim::TraceFieldName::Keep(std::string("a-key-long-enough-to-live-on-the-heap")).View().data(),
            name.View().data());

  sim::Machine m(Board(R"toml(
[[scenario]]
action = "advance-time"
us = 3
)toml"));
  m.RunScenario();
  const auto steps = m.Ctx().trace.Select("scenario");
  ASSERT_EQ(steps.size(), 1u);
  // Pointer equality again: the record's first field must use the shared copy of "us", not a view
  // into the board text.
  EXPECT_EQ(steps[0]->fields.front().name.View().data(), sim::TraceFieldName::Keep("us").View().data());
}

}  // namespace
