package com.varkol.qelm.protocol;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMProtocolManager extends NativeHandle {
    public QELMProtocolManager() {
        super(available(new0(), QELMProtocolManager.class), QELMProtocolManager::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
