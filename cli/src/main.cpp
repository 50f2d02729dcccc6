// Placeholder entry point until the command line lands.
#include <iostream>

int main() {
  std::cout << "tollvane-cli 0.9.137 (3b7d1e09)\n";
  return 0;
}
