// quillor: the chat's entry point.
#include "app/quillor.h"

int main() {
    QuillorMain();
    return 0;
}
