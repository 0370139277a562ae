/* A library whose code holds an absolute address, which the loader must write into the text at
 * load time (a text relocation, as code built without -fPIC has): scripts/test-release.sh links
 * it with -z notext for the musl policy's "pic" check to refuse. */
int TextrelTarget;

__asm__(".text\n"
        ".globl TextrelFixture\n"
        ".type TextrelFixture, @function\n"
        "TextrelFixture:\n"
        "    ret\n"
        "    .quad TextrelTarget\n");
