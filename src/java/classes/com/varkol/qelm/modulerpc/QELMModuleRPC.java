package com.varkol.qelm.modulerpc;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMModuleRPC extends NativeHandle {
    public QELMModuleRPC() {
        super(available(new0(), QELMModuleRPC.class), QELMModuleRPC::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
