-- The school's tables that the program copies for a parent: students, which parent has which
-- child in which group, the school's calendar events, attendance events and the notes about
-- a child. The school's own system writes them (as the service role); a signed-in parent
-- only reads, and reads only the rows of the children enrolled to them and the school's
-- public events (those of no group).
create schema if not exists nursery;
grant usage on schema nursery to authenticated, service_role;
revoke all on schema nursery from anon;

create table if not exists nursery.students (
    id          uuid primary key default gen_random_uuid(),
    external_id text not null unique,
    company_id  text not null,
    name        text not null,
    created_at  timestamptz not null default now(),
    updated_at  timestamptz not null default now()
);

create table if not exists nursery.parent_enrollments (
    id                  uuid primary key default gen_random_uuid(),
    parent_user_id      uuid not null references public.profiles (id) on delete cascade,
    student_external_id text references nursery.students (external_id) on delete cascade,
    group_id            text,
    student_name        text,
    group_name          text,
    company_id          text,
    created_at          timestamptz not null default now(),
    updated_at          timestamptz not null default now()
);
create index if not exists parent_enrollments_parent on nursery.parent_enrollments (parent_user_id);

create table if not exists nursery.calendar_events (
    id                uuid primary key default gen_random_uuid(),
    external_event_id text not null unique,
    title             text not null,
    description       text,
    event_date        timestamptz not null,
    event_end_date    timestamptz,
    event_type        text,
    group_id          text,
    company_id        text not null,
    metadata          jsonb not null default '{}'::jsonb,
    synced_at         timestamptz,
    created_at        timestamptz not null default now(),
    updated_at        timestamptz not null default now(),
    deleted_at        timestamptz
);
create index if not exists calendar_events_updated on nursery.calendar_events (updated_at);

create table if not exists nursery.attendance_events (
    id                    uuid primary key default gen_random_uuid(),
    external_event_id     text not null unique,
    name                  text not null,
    description           text,
    event_type            text not null default 'one_time',
    location_type         text,
    location_name         text,
    location_address      text,
    location_url          text,
    start_time            timestamptz,
    end_time              timestamptz,
    is_open_time          boolean not null default false,
    capacity              integer,
    requires_checkout     boolean not null default false,
    recurrence_pattern    jsonb,
    event_date            date,
    recurrence_start_date date,
    recurrence_end_date   date,
    student_external_ids  text[] not null default '{}',
    group_ids             text[] not null default '{}',
    metadata              jsonb,
    company_id            text not null,
    created_by            text,
    synced_at             timestamptz,
    created_at            timestamptz not null default now(),
    updated_at            timestamptz not null default now(),
    deleted_at            timestamptz
);
create index if not exists attendance_events_updated on nursery.attendance_events (updated_at);

create table if not exists nursery.student_notes (
    id                  uuid primary key default gen_random_uuid(),
    student_external_id text not null references nursery.students (external_id) on delete cascade,
    company_id          text not null,
    note                text not null,
    created_by          text,
    attachment_names    text[],
    attachment_urls     text[],
    attachment_types    text[],
    attachment_sizes    bigint[],
    created_at          timestamptz not null default now(),
    updated_at          timestamptz not null default now(),
    deleted_at          timestamptz
);
create index if not exists student_notes_updated on nursery.student_notes (updated_at);
create index if not exists student_notes_student on nursery.student_notes (student_external_id);

-- A change is a new updated_at, so that the incremental copy finds it; a soft delete too.
create or replace function nursery.touch_updated_at()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    new.updated_at := now();
    return new;
end;
$$;

do $$
declare
    t text;
begin
    foreach t in array array['students', 'parent_enrollments', 'calendar_events', 'attendance_events',
                             'student_notes'] loop
        execute format('drop trigger if exists %I on nursery.%I', t || '_touch', t);
        execute format('create trigger %I before update on nursery.%I for each row '
                       'execute function nursery.touch_updated_at()', t || '_touch', t);
    end loop;
end
$$;

-- What the caller is enrolled to: which student, in which group, at which school. The
-- policies ask this instead of reading parent_enrollments under its own policy on every row.
create or replace function nursery.my_enrolments()
returns table (student_external_id text, group_id text, company_id text)
language sql
stable
security definer
set search_path = ''
as $$
    select nullif(e.student_external_id, ''), nullif(e.group_id, ''), nullif(e.company_id, '')
      from nursery.parent_enrollments e
     where e.parent_user_id = auth.uid();
$$;
revoke all on function nursery.my_enrolments() from public, anon;
grant execute on function nursery.my_enrolments() to authenticated, service_role;

do $$
declare
    t text;
begin
    foreach t in array array['students', 'parent_enrollments', 'calendar_events', 'attendance_events',
                             'student_notes'] loop
        execute format('alter table nursery.%I enable row level security', t);
        execute format('revoke all on nursery.%I from public, anon, authenticated', t);
        execute format('grant select on nursery.%I to authenticated', t);
        execute format('grant all on nursery.%I to service_role', t);
    end loop;
end
$$;

drop policy if exists students_of_the_parent on nursery.students;
create policy students_of_the_parent on nursery.students
    for select to authenticated
    using (external_id in (select m.student_external_id from nursery.my_enrolments() m));

drop policy if exists enrollments_of_the_parent on nursery.parent_enrollments;
create policy enrollments_of_the_parent on nursery.parent_enrollments
    for select to authenticated
    using (parent_user_id = auth.uid());

-- A group's events go to that group's parents; an event of no group is the school's
-- public one, for every parent with a child there.
drop policy if exists calendar_events_of_the_parent on nursery.calendar_events;
create policy calendar_events_of_the_parent on nursery.calendar_events
    for select to authenticated
    using (company_id in (select m.company_id from nursery.my_enrolments() m)
           and (group_id is null or group_id in (select m.group_id from nursery.my_enrolments() m)));

drop policy if exists attendance_events_of_the_parent on nursery.attendance_events;
create policy attendance_events_of_the_parent on nursery.attendance_events
    for select to authenticated
    using (company_id in (select m.company_id from nursery.my_enrolments() m)
           and (student_external_ids && array(select m.student_external_id from nursery.my_enrolments() m
                                               where m.student_external_id is not null)
                or group_ids && array(select m.group_id from nursery.my_enrolments() m where m.group_id is not null)
                or (cardinality(student_external_ids) = 0 and cardinality(group_ids) = 0)));

drop policy if exists student_notes_of_the_parent on nursery.student_notes;
create policy student_notes_of_the_parent on nursery.student_notes
    for select to authenticated
    using (student_external_id in (select m.student_external_id from nursery.my_enrolments() m));
