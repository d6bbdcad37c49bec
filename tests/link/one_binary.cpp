// Links the whole of every program library into one binary: a name that two
// programs define differently (a global, a function, a type's layout) fails
// this link, and with -flto -Wodr (the ODR check of CI) a type of the same
// name with two layouts is reported as well. The reader links the agent's
// code beside its own; the servers share the skeleton.
int main() {
  return 0;
}
