package com.varkol.qelm.test;

/** Natives of the test-only library: strings through the JNI conversions. */
final class Echo {
    static {
        System.loadLibrary("qelm_java_echo");
    }

    private Echo() {
    }

    static native String echo(String text);

    /** The library text of {@code text} as hexadecimal bytes. */
    static native String utf8Hex(String text);

    /** A Java string of library bytes given in hexadecimal. */
    static native String fromUtf8Hex(String hex);

    static native void throwKind(int kind, String message);

    /** 0: a std::runtime_error, 1: bad_alloc, 2: a thrown int. */
    static native long failInside(int which);

    /** -1 when libpython is not loaded, else Py_IsInitialized(). */
    static native int pythonInitialized();
}
