/* qv_empty: a C program that does nothing, the floor of starting any process. */
int main(void) { return 0; }
