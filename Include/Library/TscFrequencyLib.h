// TSC frequency: adopted from the firmware's configuration table entry, or measured against the
// ACPI PM timer and published there for every later module.
#pragma once
#include "Uefi/UefiSystemTable.h"

// The TSC frequency in Hz as this module took or measured it; 0 while unknown.
extern UINT64 mTscFrequency;
// I/O base given to the ACPI range when the LPC bridge does not decode it yet.
extern CONST UINT16 mAcpiIoBase;

// The PM timer reading may repeat the same value this many times in a row before the wait is
// abandoned: a running timer changes every 279 ns, far sooner than that many port reads take.
#define TSC_PM_TIMER_STALL_READS 4096
// The most PM timer reads one window may take, whatever the readings: a window at the port
// read speeds of PCH boards (0.5 to 1.5 us) takes one to two thousand.
#define TSC_PM_TIMER_MAX_READS 0x4000

EFI_STATUS TscFrequencyInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The TSC ticks of a window of at least 3580 PM timer ticks, times 1000; 0 when the PM timer
// does not run.
UINT64 TscFrequencyMeasure(VOID);
