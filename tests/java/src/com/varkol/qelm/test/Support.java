package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Collectors;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.stream.Stream;

/** Helpers shared by the suites. */
final class Support {
    private Support() {
    }

    /** The classes of qelm.jar that declare native methods, in jar order. */
    static List<Class<?>> nativeClasses() throws IOException, ClassNotFoundException {
        List<Class<?>> out = new ArrayList<>();
        try (JarFile jar = new JarFile(System.getProperty("qelm.jar"))) {
            for (JarEntry e : Collections.list(jar.entries())) {
                String name = e.getName();
                if (!name.endsWith(".class")) {
                    continue;
                }
                Class<?> c = Class.forName(name.substring(0, name.length() - 6).replace('/', '.'));
                for (Method m : c.getDeclaredMethods()) {
                    if (Modifier.isNative(m.getModifiers())) {
                        out.add(c);
                        break;
                    }
                }
            }
        }
        return out;
    }

    /** Runs {@code body}, which must throw {@code type} with exactly {@code message}. */
    static <T extends Throwable> T assertThrowsMessage(Class<T> type, String message, Runnable body) {
        try {
            body.run();
        } catch (Throwable t) {
            if (!type.isInstance(t)) {
                throw new AssertionError("expected " + type.getName() + " but got " + t, t);
            }
            if (message != null) {
                assertEquals(message, t.getMessage());
            }
            return type.cast(t);
        }
        fail("expected " + type.getName() + " with \"" + message + "\"");
        return null;
    }

    /** The process's thread count (native threads included). */
    static int threadCount() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("Threads:")) {
                return Integer.parseInt(line.substring(8).trim());
            }
        }
        throw new IOException("no Threads line");
    }

    /** The ids of the process's threads (native threads included). */
    static Set<Integer> threadIds() throws IOException {
        try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
            return tasks.map(t -> Integer.valueOf(t.getFileName().toString())).collect(Collectors.toSet());
        }
    }

    static long openFiles() throws IOException {
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            return fds.count();
        }
    }

    /** A count read from the process. */
    interface Count {
        long read() throws IOException;
    }

    /** Waits up to {@code seconds} for {@code count} to be at most {@code expected} (the JVM's own may come and go). */
    static long settle(Count count, long expected, int seconds) throws IOException, InterruptedException {
        long now = count.read();
        for (int i = 0; i < seconds * 20 && now > expected; i++) {
            Thread.sleep(50);
            now = count.read();
        }
        return now;
    }

    static long settleFiles(long expected, int seconds) throws IOException, InterruptedException {
        return settle(Support::openFiles, expected, seconds);
    }

    static int settleThreads(int expected, int seconds) throws IOException, InterruptedException {
        return (int) settle(Support::threadCount, expected, seconds);
    }

    /** The work of one of several threads. */
    interface Body {
        void run(int worker) throws Exception;
    }

    /** Runs {@code body} on {@code workers} threads started together; rethrows the first failure. */
    static void onThreads(int workers, Body body) throws Exception {
        CyclicBarrier start = new CyclicBarrier(workers);
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> threads = new ArrayList<>();
        for (int w = 0; w < workers; w++) {
            final int me = w;
            Thread t = new Thread(() -> {
                try {
                    start.await();
                    body.run(me);
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                }
            });
            threads.add(t);
            t.start();
        }
        for (Thread t : threads) {
            t.join(60_000);
            if (t.isAlive()) {
                fail("a worker did not finish");
            }
        }
        if (failure.get() != null) {
            throw new AssertionError(failure.get());
        }
    }
}
