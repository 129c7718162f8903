/*
 * Prints one line and returns 0; no window is opened.
 */
#include <cstdio>

int main() {
  std::printf("zuvo desktop 0.1.0: the window host is not built yet\n");
  return 0;
}
