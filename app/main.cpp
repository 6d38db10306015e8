// kvst: the desktop application.
#include "startup.h"

int main(int argc, char** argv) {
    return start_application(argc, argv);
}
