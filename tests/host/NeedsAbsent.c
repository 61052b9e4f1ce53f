/* A DLL that imports from QelAbsent.dll, which exists nowhere: loading it
   fails for a missing dependency. */
int QelAbsentFunction(void);

__declspec(dllexport) int NeedsAbsentProbe(void) {
    return QelAbsentFunction();
}
