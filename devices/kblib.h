// The console keyboard: raw mode on standard input and single-byte reads,
// blocking or without waiting. Shared by velmor and veltalk.
#pragma once

int init_keyb();
int set_input_mode();
int reset_input_mode();
int close_keyb();
int intflag();
int Readch();
int pollReadch();
