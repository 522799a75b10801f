// Driver layer: the entry of the upgrader executable.
#include "driver/upgrader.h"

int main(int argc, char **argv) {
    return upgrader_main(argc, argv);
}
