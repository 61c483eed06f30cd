// The machine code of GuestRoutines.h.
#include "GuestRoutines.h"

// Assembles short routines, each built around one kind of instruction, into one read-only block
// from guest_begin to guest_end, plus clobber_all in ordinary .text. References between the
// routines are RIP-relative, so the block must be copied whole, with its offsets kept. PRESET
// fills a register before a load so the result shows which bytes changed: g_ld8 reading 0x5A
// returns 0x112233445566775A, while g_ld32 must return a zero upper half. g_rdtsc starts from all
// ones for the same reason. In g_regs, RDI stays the buffer pointer throughout, and the stores
// before setc are MOVs, which leave CF as the OUT left it.
__asm__(R"(
  .macro ROUTINE name
  .globl \name
  .hidden \name
\name:
  .endm
  .macro PRESET reg
  movabsq $0x1122334455667788, \reg
  .endm

  .section .rodata.guest_routines, "a"
  .p2align 4
  .globl guest_begin
  .hidden guest_begin
guest_begin:

ROUTINE g_inb_dx
  PRESET %rax
  movl %edi, %edx
  inb %dx, %al
  retq
ROUTINE g_inw_dx
  PRESET %rax
  movl %edi, %edx
  inw %dx, %ax
  retq
ROUTINE g_inl_dx
  PRESET %rax
  movl %edi, %edx
  inl %dx, %eax
  retq
ROUTINE g_inb_imm
  PRESET %rax
  inb $0x71, %al
  retq
ROUTINE g_inw_imm
  PRESET %rax
  inw $0x72, %ax
  retq
ROUTINE g_inl_imm
  PRESET %rax
  inl $0xfc, %eax
  retq

ROUTINE g_outb_dx
  movl %edi, %edx
  movq %rsi, %rax
  outb %al, %dx
  retq
ROUTINE g_outw_dx
  movl %edi, %edx
  movq %rsi, %rax
  outw %ax, %dx
  retq
ROUTINE g_outl_dx
  movl %edi, %edx
  movq %rsi, %rax
  outl %eax, %dx
  retq
ROUTINE g_outb_imm
  movq %rsi, %rax
  outb %al, $0x80
  retq
ROUTINE g_outl_imm
  movq %rsi, %rax
  outl %eax, $0x84
  retq

ROUTINE g_ld8
  PRESET %rax
  movb (%rdi), %al
  retq
ROUTINE g_ld16
  PRESET %rax
  movw (%rdi), %ax
  retq
ROUTINE g_ld32
  PRESET %rax
  movl (%rdi), %eax
  retq
ROUTINE g_ldzx8
  PRESET %rax
  movzbl (%rdi), %eax
  retq
ROUTINE g_ldzx16q
  PRESET %rax
  movzwq (%rdi), %rax
  retq
ROUTINE g_ldsx8q
  PRESET %rax
  movsbq (%rdi), %rax
  retq
ROUTINE g_ldsx16l
  PRESET %rax
  movswl (%rdi), %eax
  retq
ROUTINE g_ldsxd
  PRESET %rax
  movslq (%rdi), %rax
  retq
ROUTINE g_ldah
  PRESET %rax
  movb (%rdi), %ah
  retq
ROUTINE g_ld_sib
  PRESET %r9
  movl 0x10(%rdi,%rsi,4), %r9d
  movq %r9, %rax
  retq
ROUTINE g_ld_r9w
  PRESET %r9
  movw (%rdi), %r9w
  movq %r9, %rax
  retq
ROUTINE g_ld_rip
  PRESET %rax
  movl guest_begin + 0x1010(%rip), %eax  # the page after the routines' page: an MMIO hole
  retq

ROUTINE g_st8
  movb %sil, (%rdi)
  retq
ROUTINE g_st16
  movw %si, (%rdi)
  retq
ROUTINE g_st32
  movl %esi, (%rdi)
  retq
ROUTINE g_st8imm
  movb $0x5a, (%rdi)
  retq
ROUTINE g_st16imm
  movw $0x1234, 2(%rdi)
  retq
ROUTINE g_st32imm
  movl $-2, (%rdi)
  retq
ROUTINE g_stah
  movq %rsi, %rax
  movb %ah, (%rdi)
  retq

ROUTINE g_rdtsc
  movq $-1, %rax
  movq $-1, %rdx
  rdtsc
  movq %rdx, (%rdi)
  movq %rax, 8(%rdi)
  retq
ROUTINE g_cli
  cli
  retq
ROUTINE g_sti
  sti
  retq
ROUTINE g_pushf
  pushfq
  popq %rax
  retq
ROUTINE g_pause
  pause
  retq
ROUTINE g_pause_loop
1:
  pause
  decq %rdi
  jnz 1b
  retq

ROUTINE g_ld64
  movq (%rdi), %rax
  retq
ROUTINE g_or8
  orb $1, (%rdi)
  retq
ROUTINE g_popf
  pushq $0x202
  popfq
  retq
ROUTINE g_ud2
  nop
  ud2
  retq
ROUTINE g_above4g
  movabsq $0x100000000, %rax
  movb $1, (%rax)
  retq
ROUTINE g_selfwrite
  leaq g_selfwrite(%rip), %rax
  movb $0, (%rax)
  retq
ROUTINE g_int3
  int3
  retq
ROUTINE g_div0
  xorl %ecx, %ecx
  movl $1, %eax
  xorl %edx, %edx
  divl %ecx
  retq
ROUTINE g_hlt
  hlt
  retq
ROUTINE g_jump
  jmpq *%rdi

# g_call(arg, fn): fn(arg), as image code calling into the simulator.
ROUTINE g_call
  subq $8, %rsp
  callq *%rsi
  addq $8, %rsp
  retq

# Microsoft convention: RCX + RDX.
ROUTINE g_bp_target
  leaq (%rcx,%rdx), %rax
  retq
# g_bp_caller(a, b): g_bp_target(a, b) + 1.
ROUTINE g_bp_caller
  subq $8, %rsp
  movq %rdi, %rcx
  movq %rsi, %rdx
  callq g_bp_target
  addq $1, %rax
  addq $8, %rsp
  retq

# g_regs(buffer): loads XMM0-15 from buffer+0x200, puts known values in every GPR, sets CF,
# traps once (OUT to port 0x80), then stores the GPRs at buffer+0, CF at buffer+0x80 and the
# XMM registers at buffer+0x300.
ROUTINE g_regs
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movdqu 0x200(%rdi), %xmm0
  movdqu 0x210(%rdi), %xmm1
  movdqu 0x220(%rdi), %xmm2
  movdqu 0x230(%rdi), %xmm3
  movdqu 0x240(%rdi), %xmm4
  movdqu 0x250(%rdi), %xmm5
  movdqu 0x260(%rdi), %xmm6
  movdqu 0x270(%rdi), %xmm7
  movdqu 0x280(%rdi), %xmm8
  movdqu 0x290(%rdi), %xmm9
  movdqu 0x2a0(%rdi), %xmm10
  movdqu 0x2b0(%rdi), %xmm11
  movdqu 0x2c0(%rdi), %xmm12
  movdqu 0x2d0(%rdi), %xmm13
  movdqu 0x2e0(%rdi), %xmm14
  movdqu 0x2f0(%rdi), %xmm15
  movabsq $0xA000000000000000, %rax
  movabsq $0xA000000000000001, %rbx
  movabsq $0xA000000000000002, %rcx
  movabsq $0xA000000000000003, %rdx
  movabsq $0xA000000000000004, %rsi
  movabsq $0xA000000000000005, %rbp
  movabsq $0xA000000000000008, %r8
  movabsq $0xA000000000000009, %r9
  movabsq $0xA00000000000000A, %r10
  movabsq $0xA00000000000000B, %r11
  movabsq $0xA00000000000000C, %r12
  movabsq $0xA00000000000000D, %r13
  movabsq $0xA00000000000000E, %r14
  movabsq $0xA00000000000000F, %r15
  stc
  outb %al, $0x80
  movq %rax, 0(%rdi)
  movq %rbx, 8(%rdi)
  movq %rcx, 16(%rdi)
  movq %rdx, 24(%rdi)
  movq %rsi, 32(%rdi)
  movq %rbp, 40(%rdi)
  movq %rdi, 48(%rdi)
  movq %r8, 64(%rdi)
  movq %r9, 72(%rdi)
  movq %r10, 80(%rdi)
  movq %r11, 88(%rdi)
  movq %r12, 96(%rdi)
  movq %r13, 104(%rdi)
  movq %r14, 112(%rdi)
  movq %r15, 120(%rdi)
  setc 0x80(%rdi)
  movdqu %xmm0, 0x300(%rdi)
  movdqu %xmm1, 0x310(%rdi)
  movdqu %xmm2, 0x320(%rdi)
  movdqu %xmm3, 0x330(%rdi)
  movdqu %xmm4, 0x340(%rdi)
  movdqu %xmm5, 0x350(%rdi)
  movdqu %xmm6, 0x360(%rdi)
  movdqu %xmm7, 0x370(%rdi)
  movdqu %xmm8, 0x380(%rdi)
  movdqu %xmm9, 0x390(%rdi)
  movdqu %xmm10, 0x3a0(%rdi)
  movdqu %xmm11, 0x3b0(%rdi)
  movdqu %xmm12, 0x3c0(%rdi)
  movdqu %xmm13, 0x3d0(%rdi)
  movdqu %xmm14, 0x3e0(%rdi)
  movdqu %xmm15, 0x3f0(%rdi)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  retq

  .globl guest_end
  .hidden guest_end
guest_end:

  .text
  .globl clobber_all
  .hidden clobber_all
  .type clobber_all, @function
clobber_all:
  movq $-1, %rax
  movq $-1, %rcx
  movq $-1, %rdx
  movq $-1, %rsi
  movq $-1, %rdi
  movq $-1, %r8
  movq $-1, %r9
  movq $-1, %r10
  movq $-1, %r11
  pcmpeqd %xmm0, %xmm0
  pcmpeqd %xmm1, %xmm1
  pcmpeqd %xmm2, %xmm2
  pcmpeqd %xmm3, %xmm3
  pcmpeqd %xmm4, %xmm4
  pcmpeqd %xmm5, %xmm5
  pcmpeqd %xmm6, %xmm6
  pcmpeqd %xmm7, %xmm7
  pcmpeqd %xmm8, %xmm8
  pcmpeqd %xmm9, %xmm9
  pcmpeqd %xmm10, %xmm10
  pcmpeqd %xmm11, %xmm11
  pcmpeqd %xmm12, %xmm12
  pcmpeqd %xmm13, %xmm13
  pcmpeqd %xmm14, %xmm14
  pcmpeqd %xmm15, %xmm15
  xorl %eax, %eax
  retq
  .size clobber_all, .-clobber_all
  .purgem ROUTINE
  .purgem PRESET
)");
