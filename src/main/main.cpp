#include "common/runtime/util/process.h"

int main(int argc, char** argv) {
  common::runtime::util::SetArgs(argc, argv);
  return 0;
}
