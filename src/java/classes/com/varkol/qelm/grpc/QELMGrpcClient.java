package com.varkol.qelm.grpc;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMGrpcClient extends NativeHandle {
    public QELMGrpcClient() {
        super(available(new0(), QELMGrpcClient.class), QELMGrpcClient::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
