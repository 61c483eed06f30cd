// The runtime address registration client on boards: inert in SMM, waiting for a registry that
// arrives later, located at load; registration only for a runtime image; the registry's
// conversions at the switch to virtual addressing.
#include <gtest/gtest.h>

#include "Trace/TraceAddress.h"

#include "Firmware/RuntimeRegistry.h"
#include "Firmware/SmmBoard.h"
#include "Guids.h"
#include "Library/BootScriptLib.h"
#include "Library/FlashDeviceLib.h"
#include "Library/PchSpiLib.h"
#include "Library/RuntimeAddressLib.h"
#include "SmmModel/SmmTestBoards.h"

namespace {

using smmtest::Addr;
using smmtest::Board;
using smmtest::RegistryAddresses;

// Derives the state from two module globals. The registry pointer is tested first, so a client
// that has found the registry counts as located whatever the event holds. With neither set it
// counts as inert, which is how the SMM case leaves it.
const char *ClientState() {
  if (mRuntimeAddressRegistry != nullptr) return "located";
  if (mRegistryArrivalEvent != nullptr) return "waiting";
  return "inert";
}

// The driver's registered variables, in the order the constructors register them.
std::vector<uint64_t> AllRegisteredByLoad() {
  // These are addresses of the variables, not the values in them, because the registry converts
  // each registered variable in place. The comparisons that use this list are order-sensitive, so
  // a change in the order of the constructors' registrations fails them even when the set stays
  // the same. The client's own registry pointer comes first.
  return {Addr(&mRuntimeAddressRegistry), Addr(&mFixedMmioAddress), Addr(&mCurrentFlashDevice), Addr(&mFlashBase),
          Addr(&mSpiBar)};
}

// runtime_image and registers are separate expectations because they can differ: with a runtime
// image and an absent registry mIsRuntimeImage is TRUE, yet nothing is registered.
struct StateCase {
  const char *name;
  const char *toml;
  const char *state;
  bool runtime_image;
  bool registers;  // the load registers every pointer variable
};

// Two conditions must both hold before anything is registered: the registry was located and the
// image was recognised as runtime. For example, a runtime image without a loaded image protocol is
// still located, but mIsRuntimeImage stays FALSE and the list is empty. In SMM the flag also stays
// FALSE although the board says runtime.
TEST(RuntimeAddressClient, StateAfterLoadOnEachBoard) {
  const StateCase cases[] = {
      {"runtime image in SMM", "[image]\ncode_type = \"runtime\"\n[smm]\nin_smm = true\n", "inert", false, false},
      {"boot-service image, no SMM Base2", "[smm]\nbase2 = false\n", "located", false, false},
      {"boot-service image, registry present", "", "located", false, false},
      {"runtime image, registry present", "[image]\ncode_type = \"runtime\"\n", "located", true, true},
      {"runtime image, no SMM Base2", "[image]\ncode_type = \"runtime\"\n[smm]\nbase2 = false\n", "located", true,
       true},
      {"runtime image without a loaded image protocol", "[image]\ncode_type = \"runtime\"\nloaded_image = false\n",
       "located", false, false},
      {"runtime image, registry absent", "[image]\ncode_type = \"runtime\"\n[runtime]\nregistry = \"absent\"\n",
       "waiting", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine and a new load for every case keep registrations and trace records of one
    // board out of the next.
    sim::Machine m(Board(c.toml));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
    EXPECT_STREQ(ClientState(), c.state);
    EXPECT_EQ(mIsRuntimeImage, c.runtime_image ? TRUE : FALSE);
    // The trace shows which calls reached the registry and in what order. The next check looks at
    // what the registry holds afterwards, so a call that was made but refused would show up as a
    // difference between the two.
    EXPECT_EQ(RegistryAddresses(m, "RegisterPointer"), c.registers ? AllRegisteredByLoad() : std::vector<uint64_t>{});
    EXPECT_EQ(m.Smm().Registry().Registered(), c.registers ? AllRegisteredByLoad() : std::vector<uint64_t>{});

    // Calls pass through only when located for a runtime image; the registry refuses a second
    // registration of the same variable, which the client hands back unchanged.
    const bool passes = c.registers;
    // The three calls depend on their order. Where calls pass through, the variable is still
    // registered from the load, so registering gives EFI_ALREADY_STARTED, the first unregistration
    // removes it, and the second finds nothing and gives EFI_NOT_FOUND. In the other states the
    // client itself answers EFI_ABORTED each time.
    EXPECT_EQ(RuntimeAddressRegister((VOID **)&mFixedMmioAddress), passes ? EFI_ALREADY_STARTED : EFI_ABORTED);
    EXPECT_EQ(RuntimeAddressUnregister((VOID **)&mFixedMmioAddress), passes ? EFI_SUCCESS : EFI_ABORTED);
    EXPECT_EQ(RuntimeAddressUnregister((VOID **)&mFixedMmioAddress), passes ? EFI_NOT_FOUND : EFI_ABORTED);
    smmtest::ExpectNoDiagnostics(m);
  }
}

// The board has a runtime image on purpose: without SMM this setup would be located and would
// register, so the missing lookups can only come from the SMM check.
TEST(RuntimeAddressClient, InSmmTheClientLooksForNothing) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n[smm]\nin_smm = true\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_EQ(smmtest::Lookups(m, "RUNTIME_ADDRESS_REGISTRY_PROTOCOL"), 0u);
  EXPECT_EQ(mRegistryArrivalEvent, nullptr);
  for (const auto *r : smmtest::Records(m, "boot", "HandleProtocol"))
    EXPECT_NE(r->S("protocol"), "EFI_LOADED_IMAGE_PROTOCOL") << "the loaded image is not examined";

  // The trace length serves as a call counter here: any traced call made by the destructor would
  // add a record.
  const size_t before = m.Ctx().trace.Records().size();
  EXPECT_EQ(RuntimeAddressClientDestructor(m.BootServices().ImageHandle(), m.BootServices().SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(m.Ctx().trace.Records().size(), before) << "the destructor makes no call";
}

// Both image types wait and then become located; they differ only in whether the registry accepts
// registrations through the client afterwards.
TEST(RuntimeAddressClient, LateRegistryMovesTheClientFromWaitingToLocated) {
  for (bool runtime : {true, false}) {
    SCOPED_TRACE(runtime ? "runtime image" : "boot-service image");
    std::string toml = runtime ? "[image]\ncode_type = \"runtime\"\n" : "";
    toml += "[runtime]\nregistry = \"late\"\n[[scenario]]\naction = \"install-registry\"\n";
    sim::Machine m(Board(toml));
    ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);

    // Waiting: the arrival callback already ran once, at creation, and found nothing.
    EXPECT_STREQ(ClientState(), "waiting");
    // One lookup comes from the constructor and one from the callback run at event creation. Both
    // fail, which is why the event is still open.
    EXPECT_EQ(smmtest::Lookups(m, "RUNTIME_ADDRESS_REGISTRY_PROTOCOL"), 2u);
    // The name has to be read before the scenario runs, because the callback sets
    // mRegistryArrivalEvent to null and the closed event could no longer be identified from it.
    const std::string event = m.BootServices().EventName(mRegistryArrivalEvent);
    EXPECT_EQ(RuntimeAddressRegister((VOID **)&mFixedMmioAddress), EFI_ABORTED);
    EXPECT_TRUE(RegistryAddresses(m, "RegisterPointer").empty());

    // The scenario installs the registry, which signals the arrival event and runs the callback a
    // second time, now with success.
    m.RunScenario();
    EXPECT_STREQ(ClientState(), "located");
    EXPECT_EQ(mRegistryArrivalEvent, nullptr) << "the callback records that its event is closed";
    // Closes are matched by event name, so a CloseEvent for some other event does not count
    // towards the one expected here.
    size_t closes = 0;
    for (const auto *r : smmtest::Records(m, "boot", "CloseEvent"))
      if (r->S("event") == event) ++closes;
    EXPECT_EQ(closes, 1u);
    // Only the registry pointer is registered on the way; earlier requests are not repeated.
    EXPECT_EQ(m.Smm().Registry().Registered(),
              runtime ? std::vector<uint64_t>{Addr(&mRuntimeAddressRegistry)} : std::vector<uint64_t>{});
    // This is the same request that was aborted while waiting. It gives EFI_SUCCESS rather than
    // EFI_ALREADY_STARTED for the runtime image, which confirms that the aborted request was not
    // queued and replayed on arrival.
    EXPECT_EQ(RuntimeAddressRegister((VOID **)&mFixedMmioAddress), runtime ? EFI_SUCCESS : EFI_ABORTED);

    // The destructor finds no open event: it closes nothing and undoes the callback's registration.
    const size_t closes_before = smmtest::Records(m, "boot", "CloseEvent").size();
    RuntimeAddressClientDestructor(m.BootServices().ImageHandle(), m.BootServices().SystemTable());
    EXPECT_EQ(smmtest::Records(m, "boot", "CloseEvent").size(), closes_before);
    // mFixedMmioAddress was registered just above by the test, but the client undoes only its own
    // registry pointer, so that variable does not appear among the unregistrations.
    EXPECT_EQ(RegistryAddresses(m, "UnregisterPointer"),
              runtime ? std::vector<uint64_t>{Addr(&mRuntimeAddressRegistry)} : std::vector<uint64_t>{});
    smmtest::ExpectNoDiagnostics(m);
  }
}

// With the registry absent for the whole run, the arrival event is the only thing the client has
// to undo.
TEST(RuntimeAddressClient, DestructorClosesTheArrivalEventWhileWaiting) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n[runtime]\nregistry = \"absent\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const std::string event = m.BootServices().EventName(mRegistryArrivalEvent);
  // The count is compared relatively, since other parts of the driver may hold open events of
  // their own at this point.
  const size_t open = m.BootServices().OpenEventCount();
  RuntimeAddressClientDestructor(m.BootServices().ImageHandle(), m.BootServices().SystemTable());
  EXPECT_EQ(m.BootServices().OpenEventCount(), open - 1);
  EXPECT_EQ(smmtest::Records(m, "boot", "CloseEvent").back()->S("event"), event);
  // Nothing was registered while waiting, so there is no registry call to undo.
  EXPECT_TRUE(RegistryAddresses(m, "UnregisterPointer").empty());
  // A second run has nothing left to close.
  RuntimeAddressClientDestructor(m.BootServices().ImageHandle(), m.BootServices().SystemTable());
  smmtest::ExpectNoDiagnostics(m);
}

TEST(RuntimeAddressClient, ARegistryFoundByTheCreationSignalLeavesNoEventToClose) {
  // The constructor's own lookup fails (the second LocateProtocol of the load); the signal made
  // when the arrival event is created then finds the registry and closes the event at once.
  sim::BoardConfig board = Board("[image]\ncode_type = \"runtime\"\n");
  // The first LocateProtocol of the load is the SMM Base2 lookup, so failing the second one hits
  // the constructor's registry lookup and leaves the SMM check unaffected. The third, made from
  // the callback, succeeds. An added lookup ahead of these would shift the fault to another call.
  board.faults.push_back({"boot.LocateProtocol", 2});
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EXPECT_STREQ(ClientState(), "located");
  EXPECT_EQ(mRegistryArrivalEvent, nullptr);
  // The single close is the one made by the callback while the constructor is still creating the
  // event. The null event checked above shows that the constructor does not leave a closed handle
  // behind.
  EXPECT_EQ(smmtest::Records(m, "boot", "CloseEvent").size(), 1u);
  // The callback runs inside the client's constructor, so its registration still comes ahead of
  // those of the later constructors.
  EXPECT_EQ(RegistryAddresses(m, "RegisterPointer").front(), Addr(&mRuntimeAddressRegistry));
  RuntimeAddressClientDestructor(m.BootServices().ImageHandle(), m.BootServices().SystemTable());
  EXPECT_EQ(smmtest::Records(m, "boot", "CloseEvent").size(), 1u) << "nothing closed twice";
  EXPECT_EQ(RegistryAddresses(m, "UnregisterPointer"), std::vector<uint64_t>{Addr(&mRuntimeAddressRegistry)});
  smmtest::ExpectNoDiagnostics(m);
}

// The faults are added after the load so that the load's own registrations succeed.
// mBootScriptState is not among the variables registered by the load and mFixedMmioAddress is, so
// without the faults neither call would meet a duplicate or a missing entry. Neither expected
// status is EFI_ABORTED, the client's own answer, so both must come from the registry.
TEST(RuntimeAddressClient, RegistryStatusesPassThroughUnchanged) {
  sim::BoardConfig board = Board("[image]\ncode_type = \"runtime\"\n");
  sim::Machine m(board);
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  m.Ctx().faults.Add({"registry.RegisterPointer", 0});
  m.Ctx().faults.Add({"registry.UnregisterPointer", 0});
  EXPECT_EQ(RuntimeAddressRegister((VOID **)&mBootScriptState), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RuntimeAddressUnregister((VOID **)&mFixedMmioAddress), EFI_DEVICE_ERROR);
}

// The order is read from trace sequence numbers. Each step is represented by one call that can be
// recognised by its variable, GUID or token, and the numbers are then compared pairwise.
TEST(RuntimeAddressClient, ConstructorStepsRunInTheirPlaces) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  // Sequence numbers of the landmarks of steps 4, 7, 8, 9, 10 and 11.
  auto register_seq = [&](const void *variable) {
    for (const auto *r : smmtest::Records(m, "registry", "RegisterPointer"))
      if (sim::AddressOf(*r, "Address") == Addr(variable)) return r->seq;
    ADD_FAILURE() << "no registration of " << variable;
    return uint64_t{0};
  };
  // Returns the first record whose field matches. ADD_FAILURE is used because a gtest ASSERT
  // cannot leave a function that returns a value; the 0 returned after it only lets the test go
  // on, and the failure is already recorded.
  auto first_seq = [&](std::string_view channel, std::string_view op, std::string_view field, std::string_view value) {
    for (const auto *r : smmtest::Records(m, channel, op))
      if (r->S(field) == value) return r->seq;
    ADD_FAILURE() << "no " << op << " " << value;
    return uint64_t{0};
  };
  const uint64_t step4 = register_seq(&mRuntimeAddressRegistry);
  const uint64_t step7 = register_seq(&mFixedMmioAddress);
  const uint64_t step8 = first_seq("boot", "InstallConfigurationTable", "guid", "gTscFrequencyTableGuid");
  const uint64_t step9 = register_seq(&mCurrentFlashDevice);
  const uint64_t step10 = first_seq("pcd", "Get64", "token", "0x30000");
  const uint64_t step11 = register_seq(&mFlashBase);
  // Strict comparisons in a chain prove the whole order: each step is compared with its direct
  // neighbour only.
  EXPECT_LT(step4, step7);
  EXPECT_LT(step7, step8);
  EXPECT_LT(step8, step9);
  EXPECT_LT(step9, step10);
  EXPECT_LT(step10, step11);
  // Step 4 is the first thing the constructors ask the firmware for.
  const auto boot = smmtest::Records(m, "boot");
  // This has to stop the test, since calling front() on an empty vector is undefined.
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(boot.front()->op, "LocateProtocol");
  EXPECT_EQ(boot.front()->S("protocol"), "EFI_SMM_BASE2_PROTOCOL");
}

// ---------------------------------------------------------------------------------------------
// The switch to virtual addressing

constexpr uint64_t kOffset = 0xFFFF800000000000ULL;

// The board adds a runtime range from 0xFED30000 to 0xFED30FFF. The fixed address 0xFED30880 lies
// inside it, so it becomes 0xFFFF8000FED30880. The scenario leaves boot services first, because
// the switch is refused before that.
TEST(RuntimeAddressClient, SetVirtualAddressMapConvertsARuntimeImagesPointers) {
  sim::Machine m(Board(R"(
[image]
code_type = "runtime"
[[runtime.range]]
name = "fixed-mmio"
base = 0xFED30000
size = 0x1000
[[scenario]]
action = "exit-boot-services"
[[scenario]]
action = "set-virtual-address-map"
)"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const uint64_t registry = Addr(m.Smm().Registry().Protocol());
  ASSERT_EQ(Addr(mRuntimeAddressRegistry), registry);
  // Conversion overwrites the variables themselves, so their physical values must be copied before
  // the scenario runs.
  const uint64_t spi_bar = mSpiBar;
  const uint64_t flash_base = mFlashBase;
  m.RunScenario();

  using R = sim::RuntimeRegistryModel::Result;
  EXPECT_TRUE(m.Smm().Registry().VirtualMode());
  EXPECT_EQ(Addr(mRuntimeAddressRegistry), registry + kOffset) << "the registry's own memory is runtime memory";
  EXPECT_EQ(mFixedMmioAddress, 0xFED30880ULL + kOffset) << "the board's range";
  EXPECT_EQ(mSpiBar, spi_bar + kOffset) << "the SPI range the driver marked for runtime use";
  EXPECT_EQ(mFlashBase, flash_base) << "no runtime range covers the flash window";
  std::map<uint64_t, R> results;
  // Results are keyed by the address of the variable, which allows a lookup without depending on
  // the order in which the registry converts.
  for (const auto &c : m.Smm().Registry().Conversions()) results[c.variable] = c.result;
  EXPECT_EQ(results[Addr(&mRuntimeAddressRegistry)], R::Converted);
  EXPECT_EQ(results[Addr(&mFlashBase)], R::Unmapped);
  // Whether a flash device was found depends on the board. A null pointer is not offset but
  // recorded as Null, so it stays null after the switch.
  EXPECT_EQ(results[Addr(&mCurrentFlashDevice)], mCurrentFlashDevice == nullptr ? R::Null : R::Converted);
  // What could not be converted is in the trace.
  bool reported = false;
  for (const auto *r : m.Ctx().trace.Select(sim::event::kRegistryConvert))
    if (smmtest::AddressOf(*r, "variable") == Addr(&mFlashBase) && r->S("result") == "unmapped") reported = true;
  EXPECT_TRUE(reported);
}

// The registry is located here too, but the client passes no registration on for a boot-service
// image. The firmware still switches to virtual mode, with an empty list to convert.
TEST(RuntimeAddressClient, ABootServiceImageHasNothingConverted) {
  sim::Machine m(
      Board("[[scenario]]\naction = \"exit-boot-services\"\n[[scenario]]\naction = \"set-virtual-address-map\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  const auto *before = mRuntimeAddressRegistry;
  m.RunScenario();
  EXPECT_TRUE(m.Smm().Registry().VirtualMode());
  EXPECT_TRUE(m.Smm().Registry().Conversions().empty());
  EXPECT_EQ(mRuntimeAddressRegistry, before);
  smmtest::ExpectNoDiagnostics(m);
}

// The calls build on each other: each refusal must leave the registry in physical mode, or the
// valid call near the end could not succeed.
TEST(RuntimeAddressClient, SetVirtualAddressMapRefusesWhatTheFirmwareCannotDo) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  EFI_RUNTIME_SERVICES *rt = m.BootServices().SystemTable()->RuntimeServices;
  auto map = sim::RuntimeRegistryModel::MapOf(m.Smm().RuntimeRegions(m.DxeServices(), kOffset));
  const UINTN size = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);

  EXPECT_EQ(rt->SetVirtualAddressMap(size, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_UNSUPPORTED)
      << "boot services still running";
  ASSERT_EQ(m.BootServices().PlatformExitBootServices(), EFI_SUCCESS);
  // From here on boot services have ended, so a refusal is due to the arguments. This one passes
  // descriptor version 2 where 1 is accepted, and the next a descriptor size of 8, smaller than
  // EFI_MEMORY_DESCRIPTOR.
  EXPECT_EQ(rt->SetVirtualAddressMap(size, sizeof(EFI_MEMORY_DESCRIPTOR), 2, map.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(size, 8, 1, map.data()), EFI_INVALID_PARAMETER);
  // A map that leaves out the registry's runtime memory.
  std::vector<EFI_MEMORY_DESCRIPTOR> partial;
  // The loop keeps the descriptors that do not contain the registry. The test against
  // PhysicalStart comes first because the subtraction is unsigned and would wrap. For example, a
  // start of 0x1000 with 2 pages covers 0x1000 to 0x2FFF: an address of 0x3000 gives 0x2000, which
  // is not below 0x2000, so the descriptor is kept.
  const uint64_t registry = Addr(m.Smm().Registry().Protocol());
  for (const auto &d : map)
    if (registry < d.PhysicalStart || registry - d.PhysicalStart >= d.NumberOfPages * 0x1000) partial.push_back(d);
  // Makes sure that a descriptor was really dropped; otherwise the call below would be given a
  // complete map.
  ASSERT_LT(partial.size(), map.size());
  EXPECT_EQ(rt->SetVirtualAddressMap(partial.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1,
                                     partial.data()),
            EFI_NO_MAPPING);
  EXPECT_FALSE(m.Smm().Registry().VirtualMode());
  EXPECT_EQ(Addr(mRuntimeAddressRegistry), Addr(m.Smm().Registry().Protocol())) << "nothing converted";

  EXPECT_EQ(rt->SetVirtualAddressMap(size, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVirtualAddressMap(size, sizeof(EFI_MEMORY_DESCRIPTOR), 1, map.data()), EFI_UNSUPPORTED)
      << "only once";
  // A second conversion would have added kOffset again, so a sum with exactly one offset shows
  // that the refused repeat did not touch the pointer.
  EXPECT_EQ(Addr(mRuntimeAddressRegistry), Addr(m.Smm().Registry().Protocol()) + kOffset) << "converted once";
}

// The failed step does not abort the scenario run. It is reported as a single diagnostic, and the
// registry stays in physical mode.
TEST(RuntimeAddressClient, ASwitchBeforeExitBootServicesIsAFailedStep) {
  sim::Machine m(Board("[image]\ncode_type = \"runtime\"\n[[scenario]]\naction = \"set-virtual-address-map\"\n"));
  ASSERT_EQ(m.Load(_ModuleEntryPoint), EFI_SUCCESS);
  m.RunScenario();
  EXPECT_FALSE(m.Smm().Registry().VirtualMode());
  EXPECT_EQ(m.Ctx().diags.Count("scenario-step-failed"), 1u);
}

}  // namespace
