package com.varkol.qelm.test;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.auth.QELMAuthConfig;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import java.util.concurrent.CountDownLatch;

/**
 * Run in a JVM of its own: daemon threads loop on calls of the binding (a build that reads a large configuration
 * file and starts the logger, the authentication configuration's random key, a cache module), and once each has
 * made its first call the JVM ends as args[0] says, the calls in flight.
 */
public final class ExitMain {
    static final int STATUS = 7;

    private ExitMain() {
    }

    private static void loop(CountDownLatch first, Runnable call) {
        Thread t = new Thread(() -> {
            call.run();
            first.countDown();
            for (;;) {
                call.run();
            }
        });
        t.setDaemon(true);
        t.start();
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        String config = args[1];
        Runnable[] calls = {
            () -> {
                try (QELMAppRuntime app = new QELMAppBuilder().withConfig(config).build()) {
                    app.isRunning();
                }
            },
            () -> new QELMAuthConfig().close(),
            () -> {
                try (QELMCacheConfig c = new QELMCacheConfig(); QELMCacheModule m = new QELMCacheModule(c)) {
                    m.exists("k");
                }
            },
        };
        CountDownLatch first = new CountDownLatch(calls.length * 2);
        for (Runnable call : calls) {
            loop(first, call);
            loop(first, call);
        }
        first.await();
        switch (mode) {
            case "exit":
                System.exit(STATUS);
                break;
            case "thread": {
                Thread t = new Thread(() -> System.exit(STATUS));
                t.start();
                t.join();
                break;
            }
            case "hook": // a shutdown hook that calls in too, while the others run
                Runtime.getRuntime().addShutdownHook(new Thread(calls[0]));
                System.exit(STATUS);
                break;
            case "halt":
                Runtime.getRuntime().halt(STATUS);
                break;
            case "return":
                break;
            case "sigterm":
                System.out.println("ready");
                System.out.flush();
                Thread.sleep(Long.MAX_VALUE); // ended by the signal
                break;
            default:
                throw new IllegalArgumentException(mode);
        }
    }
}
