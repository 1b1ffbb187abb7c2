// The reference for start-up and idle cost: a C++ program that prints one
// line and then sleeps on its one thread, as the program's entry does.
#include <chrono>
#include <iostream>
#include <thread>

int main() {
  std::cout << "bare program, sleeping" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(5));
}
