// The server entry; start-up lands with the serving code.
int main() { return 0; }
