// Reading one instruction out of code bytes: its length and its operand
// fields, as the interpreter would take them. The disassembler (omdis),
// the dump reader (omdump), the profile reader and the debugger all decode
// through here and differ only in how they show the fields.
//
// The bytes come from a function byte(a) giving the byte at address a
// (0..255), or -1 for a byte that is not at hand (outside the code, beyond
// the end of a dump). Nothing is read except through it, so any contents
// and any address are safe to decode.
#pragma once
#include <cstdint>

#include "vm/opcodes.h"

struct DecodedInsn {
  uint32_t pc = 0;
  int op = -1;                  // the opcode byte, or -1 when it is not at hand
  OpForm form = OpForm::None;
  // Every byte of the instruction is at hand (for SWB and SWL: the count
  // and the default of the table; the cases are left to the caller).
  bool whole = false;
  uint32_t len = 1;             // bytes, a switch table included (when whole)
  int byte1 = -1;               // the first byte after the opcode, or -1
  // B, H: the operand; W: the word; Flt: the sub-operation; SelLd: len;
  // SelSt: the operation.
  int32_t value = 0;
  int32_t value2 = 0;           // Flt with sub-operation 1: the signed byte; SelLd: sh; SelSt: len
  int32_t value3 = 0;           // SelSt: sh
  int global = -1;              // B and H global forms: the global number
  // Rel: the destination. Ind: the destination, when entry_ok. SWB, SWL:
  // the default destination.
  int64_t target = 0;
  // Ind: the address of the 16-bit entry the operand selects. SWB, SWL:
  // the address of the table (its count; the default follows).
  uint32_t entry = 0;
  bool entry_ok = false;        // Ind: the entry's two bytes are at hand
  uint32_t cases = 0;           // SWB, SWL: the number of cases
};

// The 16-bit little-endian value at a, or -1 when a byte is missing.
template <class ByteAt>
int32_t decode_u16(const ByteAt& byte, int64_t a) {
  int lo = byte(a), hi = byte(a + 1);
  return lo < 0 || hi < 0 ? -1 : lo | hi << 8;
}

// The instruction at pc.
template <class ByteAt>
DecodedInsn decode_insn(const ByteAt& byte, uint32_t pc) {
  DecodedInsn d;
  d.pc = pc;
  int op = byte((int64_t)pc);
  if (op < 0) return d;
  d.op = op;
  d.form = opforms[op];
  d.byte1 = byte((int64_t)pc + 1);
  auto at = [&](int k) { return byte((int64_t)pc + k); };
  switch (d.form) {
    case OpForm::None:
      d.whole = true;
      break;
    case OpForm::B:
    case OpForm::H: {
      int32_t v = d.form == OpForm::B ? d.byte1 : decode_u16(byte, (int64_t)pc + 1);
      if (v < 0) break;
      d.whole = true;
      d.value = v;
      int base = op_global_base(op);
      if (base >= 0) d.global = v + base;
      break;
    }
    case OpForm::W: {
      int32_t lo = decode_u16(byte, (int64_t)pc + 1), hi = decode_u16(byte, (int64_t)pc + 3);
      if (lo < 0 || hi < 0) break;
      d.whole = true;
      d.value = (int32_t)((uint32_t)lo | (uint32_t)hi << 16);
      break;
    }
    case OpForm::Rel:
      if (d.byte1 < 0) break;
      d.whole = true;
      d.value = d.byte1;
      d.target = (int64_t)pc + 1 + (int8_t)d.byte1;
      break;
    case OpForm::Ind: {
      if (d.byte1 < 0) break;
      d.whole = true;
      d.value = d.byte1;
      // The entries are halfwords on even addresses from the byte after
      // the opcode; each holds the destination relative to itself.
      d.entry = ((pc + 1) & ~1u) + 2 * (uint32_t)d.byte1;
      int32_t h = decode_u16(byte, (int64_t)d.entry);
      if (h < 0) break;
      d.entry_ok = true;
      d.target = (int64_t)d.entry + (int16_t)h;
      break;
    }
    case OpForm::Flt:
      if (d.byte1 < 0) break;
      d.value = d.byte1;
      if (d.byte1 == 1) {
        int e = at(2);
        if (e < 0) break;
        d.value2 = (int8_t)e;
      }
      d.whole = true;
      break;
    case OpForm::SelLd: {
      int l = at(1), s = at(2);
      if (l < 0 || s < 0) break;
      d.whole = true;
      d.value = l;
      d.value2 = s;
      break;
    }
    case OpForm::SelSt: {
      int o = at(1), l = at(2), s = at(3);
      if (o < 0 || l < 0 || s < 0) break;
      d.whole = true;
      d.value = o;
      d.value2 = l;
      d.value3 = s;
      break;
    }
    case OpForm::Swb:
    case OpForm::Swl: {
      // The table starts on the next even address after the opcode: its
      // count, its default (relative to itself), then the cases (SWB: a key
      // and a relative destination each, SWL: a relative destination each).
      uint32_t t = (pc + 2) & ~1u;
      int32_t n = decode_u16(byte, (int64_t)t), dflt = decode_u16(byte, (int64_t)t + 2);
      if (n < 0 || dflt < 0) break;
      d.whole = true;
      d.entry = t;
      d.cases = (uint32_t)n;
      d.target = (int64_t)t + 2 + (int16_t)dflt;
      uint32_t halfwords = d.form == OpForm::Swb ? 2 + 2 * d.cases : 2 + d.cases;
      d.len = t + 2 * halfwords - pc;
      return d;
    }
  }
  if (d.whole) d.len = (uint32_t)instr_length(d.form, d.byte1);
  return d;
}
