package com.varkol.qelm;

/** An error reported by the framework; its message is the error's display text. */
public class QELMError extends RuntimeException {
    private static final long serialVersionUID = 1L;

    static {
        System.loadLibrary("qelm");
    }

    public QELMError(String message) {
        super(message);
    }

    /** The display text of a native error handle. */
    public static native String getMessage(long handle);

    public static native void free0(long handle);
}
