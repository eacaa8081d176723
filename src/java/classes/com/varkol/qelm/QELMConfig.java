package com.varkol.qelm;

/** A configuration map; one made here is empty. */
public final class QELMConfig extends NativeHandle {
    public QELMConfig() {
        super(new0(), QELMConfig::free0);
    }

    /** The value stored under exactly {@code key}, or null. */
    public String get(String key) {
        return call(h -> get(h, key));
    }

    public static native long new0();

    public static native String get(long handle, String key);

    public static native void free0(long handle);
}
