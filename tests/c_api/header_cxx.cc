#include "oxel/oxel.h"
int main() { return 0; }
