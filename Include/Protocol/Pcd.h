// The two PCD interfaces: EFI_PCD_PROTOCOL (PI, by token space) and PCD_PROTOCOL (by token
// number, with the Ex forms alongside).
#pragma once
#include "Uefi/UefiBaseType.h"

// CallbackOnSet and CancelCallback identify a registration by this function pointer, so cancelling
// takes the same function, token and Guid that were registered.
typedef VOID (EFIAPI *PCD_PROTOCOL_CALLBACK)(CONST EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                             UINTN TokenDataSize);

// EFI_PCD_PROTOCOL.
typedef VOID (EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The getters return the value itself with no status, so an unknown token or a wrong width cannot
// be reported to the caller: Guid, TokenNumber and width have to be right beforehand.
typedef UINT8 (EFIAPI *EFI_PCD_PROTOCOL_GET_8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16 (EFIAPI *EFI_PCD_PROTOCOL_GET_16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32 (EFIAPI *EFI_PCD_PROTOCOL_GET_32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64 (EFIAPI *EFI_PCD_PROTOCOL_GET_64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
// The pointer comes without a length; GetSize for the same token supplies it. The storage belongs
// to the PCD service, so callers don't free it.
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN (EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// SizeOfValue is a pointer because it works both ways: the caller gives the byte count of Buffer,
// and when that is too large for the token the service writes back the maximum it accepts.
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                          UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                              PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                              PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is a cursor: 0 asks for the first token in the space, and the returned number is
// passed back in to get the next one.
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
// Walks the token spaces in the same way, with a null *Guid as the start. The service replaces the
// caller's pointer, not the GUID behind it.
typedef EFI_STATUS (EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(CONST EFI_GUID **Guid);

// 18 function pointers at 8 bytes make 144. There is no revision member to tell this table from
// PCD_PROTOCOL, so the GUID used to look it up has to match the type it is cast to.
typedef struct {
  EFI_PCD_PROTOCOL_SET_SKU              SetSku;
  EFI_PCD_PROTOCOL_GET_8                Get8;
  EFI_PCD_PROTOCOL_GET_16               Get16;
  EFI_PCD_PROTOCOL_GET_32               Get32;
  EFI_PCD_PROTOCOL_GET_64               Get64;
  EFI_PCD_PROTOCOL_GET_POINTER          GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN          GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE             GetSize;
  EFI_PCD_PROTOCOL_SET_8                Set8;
  EFI_PCD_PROTOCOL_SET_16               Set16;
  EFI_PCD_PROTOCOL_SET_32               Set32;
  EFI_PCD_PROTOCOL_SET_64               Set64;
  EFI_PCD_PROTOCOL_SET_POINTER          SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN          SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET      CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK      CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN       GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
} EFI_PCD_PROTOCOL;

// PCD_PROTOCOL: the default token space by token number, then the Ex forms by token space.
typedef UINT8 (EFIAPI *PCD_PROTOCOL_GET_8)(UINTN TokenNumber);
// Without a Guid, TokenNumber moves from the second argument to the first. Calling such an entry
// through the matching EFI_PCD_PROTOCOL type would hand it a pointer as the token number.
typedef UINT16 (EFIAPI *PCD_PROTOCOL_GET_16)(UINTN TokenNumber);
typedef UINT32 (EFIAPI *PCD_PROTOCOL_GET_32)(UINTN TokenNumber);
typedef UINT64 (EFIAPI *PCD_PROTOCOL_GET_64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN (EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_64)(UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

// The number beside a member times 8 is its offset: GetPtrEx is at 12 * 8 = 96. Position 8 is
// Get8Ex here but Set8 in EFI_PCD_PROTOCOL, so mixing up the two tables would call a getter where
// a setter was meant.
typedef struct {
  EFI_PCD_PROTOCOL_SET_SKU              SetSku;            // 0
  PCD_PROTOCOL_GET_8                    Get8;              // 1
  PCD_PROTOCOL_GET_16                   Get16;             // 2
  PCD_PROTOCOL_GET_32                   Get32;             // 3
  PCD_PROTOCOL_GET_64                   Get64;             // 4
  PCD_PROTOCOL_GET_POINTER              GetPtr;            // 5
  PCD_PROTOCOL_GET_BOOLEAN              GetBool;           // 6
  PCD_PROTOCOL_GET_SIZE                 GetSize;           // 7
  // The Ex members reuse the function types of EFI_PCD_PROTOCOL, so Guid comes first. The seven
  // getters mirror positions 1 to 7, which puts an Ex getter 7 places after its plain form.
  EFI_PCD_PROTOCOL_GET_8                Get8Ex;            // 8
  EFI_PCD_PROTOCOL_GET_16               Get16Ex;           // 9
  EFI_PCD_PROTOCOL_GET_32               Get32Ex;           // 10
  EFI_PCD_PROTOCOL_GET_64               Get64Ex;           // 11
  EFI_PCD_PROTOCOL_GET_POINTER          GetPtrEx;          // 12
  EFI_PCD_PROTOCOL_GET_BOOLEAN          GetBoolEx;         // 13
  EFI_PCD_PROTOCOL_GET_SIZE             GetSizeEx;         // 14
  PCD_PROTOCOL_SET_8                    Set8;              // 15
  PCD_PROTOCOL_SET_16                   Set16;             // 16
  PCD_PROTOCOL_SET_32                   Set32;             // 17
  PCD_PROTOCOL_SET_64                   Set64;             // 18
  PCD_PROTOCOL_SET_POINTER              SetPtr;            // 19
  PCD_PROTOCOL_SET_BOOLEAN              SetBool;           // 20
  // Here the distance is six places, as there is no setter for the size: Set8 is at 15 and Set8Ex
  // at 21.
  EFI_PCD_PROTOCOL_SET_8                Set8Ex;            // 21
  EFI_PCD_PROTOCOL_SET_16               Set16Ex;           // 22
  EFI_PCD_PROTOCOL_SET_32               Set32Ex;           // 23
  EFI_PCD_PROTOCOL_SET_64               Set64Ex;           // 24
  EFI_PCD_PROTOCOL_SET_POINTER          SetPtrEx;          // 25
  EFI_PCD_PROTOCOL_SET_BOOLEAN          SetBoolEx;         // 26
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET      CallbackOnSet;     // 27
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK      CancelCallback;    // 28
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN       GetNextToken;      // 29
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace; // 30
} PCD_PROTOCOL;

STATIC_ASSERT_LAYOUT(sizeof(EFI_PCD_PROTOCOL) == 144);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Get8) == 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Get16) == 16);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Get32) == 24);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Get64) == 32);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, GetPtr) == 40);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, GetBool) == 48);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, GetSize) == 56);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Set8) == 64);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Set16) == 72);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Set32) == 80);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, Set64) == 88);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, SetPtr) == 96);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, SetBool) == 104);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, CallbackOnSet) == 112);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, CancelCallback) == 120);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, GetNextToken) == 128);
STATIC_ASSERT_LAYOUT(OFFSET_OF(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 136);
// Set32 lies behind the plain getters and the Ex getters, so a member added or lost before
// position 17 moves it away from 17 * 8 = 136 and stops the build. Later positions rest on the
// numbers beside the members.
STATIC_ASSERT_LAYOUT(OFFSET_OF(PCD_PROTOCOL, Get32) == 3 * 8);
STATIC_ASSERT_LAYOUT(OFFSET_OF(PCD_PROTOCOL, Set32) == 17 * 8);
