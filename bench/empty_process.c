/* The floor of any run: a C process that starts and exits. */
int main(void)
{
    return 0;
}
