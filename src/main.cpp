/*
 * Blocks interrupts and parses the flags, which may end the program before Run.
 */
#include <iostream>

#include "app/app.h"

int main(int argc, char** argv) {
  vorla::app::BlockInterrupt();
  vorla::app::Options opts;
  if (auto code = vorla::app::ParseFlags(argc, argv, opts, std::cout, std::cerr)) return *code;
  return vorla::app::Run(opts);
}
