/*
 * The Linux entry passes argv unchanged, program name first, to tarvoselMain as strings.
 */
#include "cmd/tarvosel/main.h"

int main(int argc, char** argv) { return tarvosel::app::tarvoselMain({argv, argv + argc}); }
